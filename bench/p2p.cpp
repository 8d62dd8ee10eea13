// The point-to-point adapter end to end over loopback: bursts of 64 full packets from on_batch to
// the events popped by poll_shard on the peer, against a bare loop that seals datagrams of the same
// size with libsodium, sends them with sendmmsg, receives them with recvmmsg and opens them.
// Shapes: 7 events of 1 KiB per packet, and 579 events of 10 bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter/kiv/kiv_adapter.hpp"
#include "transport/cipher.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/rates.hpp"
#include "transport/support/loopback.hpp"

using namespace kiv;
using namespace kiv::transport;

namespace {

constexpr std::size_t kBurst = 64;  // packets per iteration

struct Shape {
    const char* name;
    std::size_t per_packet, size;
};
constexpr Shape kShapes[] = {{"1k", 7, 1024}, {"10b", 579, 10}};

std::uint64_t g_sent[2], g_delivered[2], g_base_sent[2], g_base_delivered[2];

struct Pair {
    std::shared_ptr<rt::Runtime> rt;
    std::unique_ptr<KivAdapter> a, b;
};

Pair connect() {
    Pair p;
    p.rt = *rt::Runtime::create("kiv-bench", 2);
    const auto kp = StaticKeypair::generate();
    KivAdapterConfig r, i;
    std::array<std::uint8_t, 32> psk;
    psk.fill(7);
    for (auto* c : {&r, &i}) c->psk = Secret<32>(std::span<const std::uint8_t, 32>(psk));
    r.role = KivRole::Responder;
    r.static_keypair = kp;
    r.bind_addr = kiv::transport::testing::free_udp_addr();
    i.bind_addr = *SocketAddr::parse("127.0.0.1:0");
    i.peer_addr = r.bind_addr;
    i.peer_static_pubkey = kp.public_key;
    p.b = *KivAdapter::create(std::move(r));
    p.a = *KivAdapter::create(std::move(i));
    auto waiting = p.rt->spawn(p.b->init());
    while (!p.b->socket()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!p.rt->block_on(p.a->init())) std::abort();
    (void)p.rt->block_on(waiting.join());
    return p;
}

void BM_Adapter(benchmark::State& state) {
    const std::size_t si = static_cast<std::size_t>(state.range(0));
    const Shape& s = kShapes[si];
    Pair p = connect();
    Batch batch;
    for (std::size_t k = 0; k < s.per_packet * kBurst; ++k) {
        batch.events.push_back(InternalEvent{Bytes::copy_from(std::string(s.size, 'a' + k % 26)), 0, 0});
    }
    std::uint64_t sent = 0, delivered = 0;
    // One burst per iteration, sent and drained inside one task: what is timed is the adapter, not
    // the hand-over of a blocking call per poll.
    auto burst = [&]() -> rt::Task<std::size_t> {
        if (!co_await p.a->on_batch(batch)) co_return 0;
        std::size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (got < batch.events.size() && std::chrono::steady_clock::now() < end) {
            auto r = co_await p.b->poll_shard(0, std::nullopt, 100000);
            const std::size_t n = r ? r->events.size() : 0;
            got += n;
            if (n == 0) co_await rt::sleep(std::chrono::microseconds(20));
        }
        co_return got;
    };
    for (auto _ : state) {
        delivered += p.rt->block_on(burst());
        sent += batch.events.size();
    }
    g_sent[si] += sent;
    g_delivered[si] += delivered;
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.SetLabel(s.name);
    (void)p.rt->block_on(p.a->shutdown());
    (void)p.rt->block_on(p.b->shutdown());
}

void BM_RawUdp(benchmark::State& state) {
    const std::size_t si = static_cast<std::size_t>(state.range(0));
    const Shape& s = kShapes[si];
    const std::size_t plain_len = s.per_packet * (4 + s.size);
    const std::size_t dgram = HEADER_SIZE + plain_len + TAG_SIZE;
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0), rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int buf = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t alen = sizeof addr;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &alen);
    timeval tv{1, 0};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::array<std::uint8_t, 32> key;
    key.fill(7);
    const std::array<std::uint8_t, AD_SIZE> ad{};  // the header bytes every packet authenticates
    std::vector<std::uint8_t> plain(plain_len, 'a');
    std::vector<std::vector<std::uint8_t>> out(kBurst, std::vector<std::uint8_t>(dgram)),
        in(kBurst, std::vector<std::uint8_t>(MAX_PACKET_SIZE)), opened(kBurst, std::vector<std::uint8_t>(plain_len));
    std::vector<iovec> oiov(kBurst), iiov(kBurst);
    std::vector<mmsghdr> omsg(kBurst), imsg(kBurst);
    std::uint64_t counter = 0, sent = 0, delivered = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kBurst; ++k) {
            std::array<std::uint8_t, 12> nonce{};
            std::memcpy(nonce.data() + 4, &counter, 8);
            ++counter;
            std::memcpy(out[k].data() + 16, &nonce[4], 8);  // the counter travels in the header
            unsigned long long clen = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(out[k].data() + HEADER_SIZE, &clen, plain.data(), plain_len,
                                                      ad.data(), ad.size(), nullptr, nonce.data(), key.data());
            oiov[k] = {out[k].data(), dgram};
            omsg[k] = {};
            omsg[k].msg_hdr.msg_iov = &oiov[k];
            omsg[k].msg_hdr.msg_iovlen = 1;
            omsg[k].msg_hdr.msg_name = &addr;
            omsg[k].msg_hdr.msg_namelen = sizeof addr;
        }
        for (std::size_t off = 0; off < kBurst;) {
            const int n = ::sendmmsg(tx, omsg.data() + off, static_cast<unsigned>(kBurst - off), 0);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        sent += kBurst * s.per_packet;
        std::size_t got = 0;
        while (got < kBurst) {
            for (std::size_t k = 0; k < kBurst; ++k) {
                iiov[k] = {in[k].data(), in[k].size()};
                imsg[k] = {};
                imsg[k].msg_hdr.msg_iov = &iiov[k];
                imsg[k].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(rx, imsg.data(), static_cast<unsigned>(kBurst - got), MSG_WAITFORONE, nullptr);
            if (n <= 0) break;
            for (int k = 0; k < n; ++k) {
                std::array<std::uint8_t, 12> nonce{};
                std::memcpy(&nonce[4], in[k].data() + 16, 8);
                unsigned long long plen = 0;
                if (crypto_aead_chacha20poly1305_ietf_decrypt(opened[k].data(), &plen, nullptr,
                                                              in[k].data() + HEADER_SIZE, imsg[k].msg_len - HEADER_SIZE,
                                                              ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
                    state.SkipWithError("open failed");
                }
                benchmark::DoNotOptimize(opened[k].data());
            }
            got += static_cast<std::size_t>(n);
        }
        delivered += got * s.per_packet;
    }
    g_base_sent[si] += sent;
    g_base_delivered[si] += delivered;
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.SetLabel(s.name);
    ::close(tx);
    ::close(rx);
}

BENCHMARK(BM_Adapter)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawUdp)->Arg(0)->Arg(1)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    for (int i = 0; i < 2; ++i) {
        std::printf("%s: adapter sent %llu delivered %llu; raw sent %llu delivered %llu\n", kShapes[i].name,
                    static_cast<unsigned long long>(g_sent[i]), static_cast<unsigned long long>(g_delivered[i]),
                    static_cast<unsigned long long>(g_base_sent[i]),
                    static_cast<unsigned long long>(g_base_delivered[i]));
    }
    for (int i = 0; i < 2; ++i) {
        const std::string arg = "/" + std::to_string(i) + "/real_time";
        const double ours = reporter.rate("BM_Adapter" + arg), base = reporter.rate("BM_RawUdp" + arg);
        std::printf("BM_Adapter%s: %.0f events/s, BM_RawUdp%s: %.0f events/s\n", arg.c_str(), ours, arg.c_str(), base);
    }
    for (int i = 0; i < 2; ++i) {
        const std::string arg = "/" + std::to_string(i) + "/real_time";
        const double base = reporter.rate("BM_RawUdp" + arg);
        if (base > 0) std::printf("RATIO p2p_%s %.3f\n", kShapes[i].name, reporter.rate("BM_Adapter" + arg) / base);
    }
    return 0;
}
