// Receiving and sending UDP on loopback. Receive: one sendmmsg sender thread blasts datagrams of
// 1 KiB and 8 KiB at a receiver, and the rate of datagrams received is compared between the batched
// receive thread with a runtime task draining its channel, and a bare recvmmsg loop on a plain socket.
// Send: KivSocket::send_to from a task against a blocking sendto loop on a plain socket, 8 KiB.
// Sender and receiver counts are printed so loss is visible.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/rates.hpp"
#include "support/setup.hpp"
#include "transport/batched_receiver.hpp"
#include "transport/socket.hpp"

using namespace kiv;
using namespace kiv::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTunedBuffer = 64 * 1024 * 1024;

std::shared_ptr<rt::Runtime>& runtime() {
    static std::shared_ptr<rt::Runtime> rt = bench::must(rt::Runtime::create("kivbench", 2), "runtime");
    return rt;
}

SocketAddr loopback_any() { return *SocketAddr::parse("127.0.0.1:0"); }

// A plain blocking UDP socket bound to a loopback port.
struct PlainSocket {
    int fd = -1;
    SocketAddr addr;
    PlainSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kTunedBuffer, sizeof kTunedBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTunedBuffer, sizeof kTunedBuffer);
        const SocketAddr any = loopback_any();
        sockaddr_storage st{};
        socklen_t len = sizeof st;
        if (::bind(fd, any.data(), any.size()) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len) != 0)
            bench::fail("plain UDP socket on 127.0.0.1", std::strerror(errno));
        addr = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&st), len);
    }
    ~PlainSocket() { ::close(fd); }
};

// Sends `count` datagrams of `size` bytes to `to` with sendmmsg, 64 per call, as fast as it can.
void blast(const SocketAddr& to, std::size_t size, std::size_t count) {
    PlainSocket s;
    std::vector<std::uint8_t> buf(size, 0x5a);
    std::vector<iovec> iov(64, iovec{buf.data(), size});
    std::vector<mmsghdr> msgs(64);
    for (std::size_t i = 0; i < 64; ++i) {
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
        msgs[i].msg_hdr.msg_namelen = to.size();
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < count) {
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(64, count - sent));
        const int r = ::sendmmsg(s.fd, msgs.data(), n, 0);
        if (r > 0) sent += static_cast<std::size_t>(r);
    }
}

// What a receiver has seen: a count and the time of the latest datagram.
struct Tally {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::int64_t> last_ns{0};
    void add(std::uint64_t n) {
        received.fetch_add(n, std::memory_order_relaxed);
        last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
};

// One round: blast `count` datagrams at `to`, wait until the receiver has them all or has been quiet
// for 50 ms after the sender finished; the time runs from the first send to the last datagram seen.
void run_round(benchmark::State& state, Tally& tally, const SocketAddr& to, std::size_t size, std::size_t count,
               std::uint64_t& total_sent, std::uint64_t& total_received) {
    const std::uint64_t before = tally.received.load();
    const auto start = Clock::now();
    std::thread sender([&] { blast(to, size, count); });
    sender.join();
    for (;;) {
        const auto last = Clock::time_point(Clock::duration(tally.last_ns.load(std::memory_order_acquire)));
        if (tally.received.load() - before >= count) break;
        if (Clock::now() - std::max(last, start) > std::chrono::milliseconds(50)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::uint64_t got = tally.received.load() - before;
    const auto last = Clock::time_point(Clock::duration(tally.last_ns.load(std::memory_order_acquire)));
    state.SetIterationTime(std::chrono::duration<double>(std::max(last, start) - start).count());
    total_sent += count;
    total_received += got;
}

void report(benchmark::State& state, std::uint64_t sent, std::uint64_t received) {
    state.SetItemsProcessed(static_cast<std::int64_t>(received));
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["received"] = static_cast<double>(received);
}

std::size_t count_for(std::size_t size) { return size <= 1024 ? 40000 : 10000; }

void BM_BatchedReceive(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    auto& rt = runtime();
    auto sock = bench::must(rt->block_on(KivSocket::with_config({loopback_any(), 1 << 20, 1 << 20})), "UDP socket on 127.0.0.1");
    auto recv = bench::must(BatchedPacketReceiver::create(sock), "batched receiver");
    Tally tally;
    auto drain = rt->spawn([](BatchedPacketReceiver& r, Tally& t) -> rt::Task<void> {
        while (auto d = co_await r.recv()) {
            benchmark::DoNotOptimize(d->bytes.data());
            t.add(1);
        }
    }(*recv, tally));
    std::uint64_t sent = 0, received = 0;
    for (auto _ : state) run_round(state, tally, sock->local_addr(), size, count_for(size), sent, received);
    recv.reset();  // ends the drain task: its receive sees the end
    rt->block_on(drain.join());
    report(state, sent, received);
}

void BM_BareRecvmmsg(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    PlainSocket sock;
    timeval tv{0, 10000};  // lets the loop see the stop flag
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Tally tally;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<std::vector<std::uint8_t>> bufs(64, std::vector<std::uint8_t>(MAX_PACKET_SIZE));
        std::vector<iovec> iov(64);
        std::vector<mmsghdr> msgs(64);
        std::vector<sockaddr_storage> from(64);
        while (!stop.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < 64; ++i) {
                iov[i] = {bufs[i].data(), MAX_PACKET_SIZE};
                msgs[i].msg_hdr = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            const int n = ::recvmmsg(sock.fd, msgs.data(), 64, MSG_WAITFORONE, nullptr);
            if (n > 0) tally.add(static_cast<std::uint64_t>(n));
        }
    });
    std::uint64_t sent = 0, received = 0;
    for (auto _ : state) run_round(state, tally, sock.addr, size, count_for(size), sent, received);
    stop = true;
    reader.join();
    report(state, sent, received);
}

constexpr std::size_t kSendBatch = 256;

void BM_KivSocketSend(benchmark::State& state) {
    auto& rt = runtime();
    auto sock = bench::must(rt->block_on(KivSocket::with_config({loopback_any(), 1 << 20, 1 << 20})), "UDP socket on 127.0.0.1");
    PlainSocket sink;
    const std::vector<std::uint8_t> data(MAX_PACKET_SIZE, 0x33);
    std::uint64_t failed = 0;
    for (auto _ : state) {
        failed += rt->block_on([](KivSocket& s, const std::vector<std::uint8_t>& d, SocketAddr to) -> rt::Task<std::uint64_t> {
            std::uint64_t bad = 0;
            for (std::size_t i = 0; i < kSendBatch; ++i) {
                if (!co_await s.send_to(d, to)) ++bad;
            }
            co_return bad;
        }(*sock, data, sink.addr));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSendBatch));
    if (failed) state.counters["failed"] = static_cast<double>(failed);
}

void BM_BlockingSendto(benchmark::State& state) {
    PlainSocket from, sink;
    const std::vector<std::uint8_t> data(MAX_PACKET_SIZE, 0x33);
    std::uint64_t failed = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kSendBatch; ++i) {
            if (::sendto(from.fd, data.data(), data.size(), MSG_NOSIGNAL, sink.addr.data(), sink.addr.size()) < 0) ++failed;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSendBatch));
    if (failed) state.counters["failed"] = static_cast<double>(failed);
}

// Medians of a few repetitions: the machine may be busy with other work.
BENCHMARK(BM_BatchedReceive)->Arg(1024)->Arg(8192)->UseManualTime()->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRecvmmsg)->Arg(1024)->Arg(8192)->UseManualTime()->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_KivSocketSend)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BlockingSendto)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks(argc, argv, reporter)) return 1;
    runtime().reset();
    auto ratio = [&](const char* name, const std::string& ours, const std::string& base) {
        const double b = reporter.rate(base);
        std::printf("RATIO %s %.3f\n", name, b > 0 ? reporter.rate(ours) / b : 0.0);
    };
    ratio("udp_recv_1k", "BM_BatchedReceive/1024/manual_time", "BM_BareRecvmmsg/1024/manual_time");
    ratio("udp_recv_8k", "BM_BatchedReceive/8192/manual_time", "BM_BareRecvmmsg/8192/manual_time");
    ratio("udp_send_8k", "BM_KivSocketSend/real_time", "BM_BlockingSendto/real_time");
    return 0;
}
