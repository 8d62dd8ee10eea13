// Joining a peer: connect + accept + registration of one pair of nodes over loopback, against the
// handshake's own work done bare (an in-memory Noise initiator/responder pair and two UDP
// datagrams of the same sizes between plain sockets). And one control message to a peer
// (send_subprotocol) against its bare path: a pooled builder's build_subprotocol and one send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sodium.h>

#include "mesh/node.hpp"
#include "support/mesh_join.hpp"
#include "support/rates.hpp"
#include "transport/builder.hpp"
#include "transport/handshake.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"

using namespace kiv;

namespace {

// Both send benchmarks run this many sends inside one block_on and multiply their item count by
// it, so the hop onto the runtime is spread over 100 messages and weighs the same on each side.
constexpr int kBatch = 100;  // control messages per runtime round trip

// Created on the first call and then shared by all benchmarks here, since a function-local static
// is initialised once.
std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchhs", 2), "runtime");
    return rt;
}

// Port 0 lets the kernel pick a free port, so several nodes can live in one process; callers have
// to ask local_addr() for the real one.
std::shared_ptr<mesh::MeshNode> make_node() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    return bench::make_node(*runtime(), std::move(cfg));
}

// The two nodes are built once, outside the timed loop, so each pass after the first joins a pair
// that has joined before.
void BM_MeshHandshake(benchmark::State& state) {
    auto rt = runtime();
    auto a = make_node(), b = make_node();
    for (auto _ : state) {
        // accept has to run as a task of its own: block_on holds this thread until connect
        // finishes, and connect needs the other side answering meanwhile.
        auto accepted = rt->spawn(b->accept(a->node_id));
        auto r = rt->block_on(a->connect(b->local_addr(), b->static_public_key(), b->node_id));
        auto acc = rt->block_on(accepted.join());
        // Three results can fail: the connect, the join of the spawned task, and the accept result
        // carried inside that join.
        if (!r || !acc || !*acc) state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(state.iterations());
}
// UseRealTime counts wall time, which matters because work also runs on runtime threads. It also
// adds "/real_time" to the reported name, and main looks the rates up by that full name.
BENCHMARK(BM_MeshHandshake)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

// Owns its descriptor and closes it on destruction, so hand it around by reference as send_to
// does; a copy would close the same descriptor again.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    Udp() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // sin_port is still 0 from the empty initialiser, so bind chooses a port. getsockname must
        // follow, as it writes that port back into addr, which the other socket uses as its
        // destination.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            bench::fail("bare UDP socket on 127.0.0.1", std::strerror(errno));
    }
    ~Udp() { ::close(fd); }
    void send_to(const Udp& to, std::span<const std::uint8_t> d) const {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr);
    }
    // The socket is blocking, so this waits for a datagram and has to come after the matching
    // send_to. The bytes are dropped, because the handshake reads the message from the sender's
    // own buffer.
    void recv() const {
        std::uint8_t buf[8192];
        ::recv(fd, buf, sizeof buf, 0);
    }
};

// One thread plays both roles in strict turn. The responder's static keypair is made before the
// loop, so generating it is not timed.
void BM_BareHandshake(benchmark::State& state) {
    const auto keys = transport::StaticKeypair::generate();
    Secret<32> psk;
    const std::array<std::uint8_t, 32> prologue{};
    Udp x, y;
    for (auto _ : state) {
        // The initiator needs the responder's static public key in advance. Both ends must use the
        // same pre-shared key and prologue, or Noise rejects the messages.
        auto i = *transport::NoiseHandshake::initiator_with_prologue(psk.span(), keys.public_key, prologue);
        auto r = *transport::NoiseHandshake::responder_with_prologue(keys, psk.span(), prologue);
        // The packet carries the Noise message after its first 64 bytes, hence subspan(64) when it
        // is read: a packet of n bytes hands n - 64 to read_message.
        const Bytes m1 = transport::PacketBuilder(transport::Key()).build_handshake(*i.write_message());
        x.send_to(y, m1.span());
        y.recv();
        (void)r.read_message(m1.span().subspan(64));
        // The responder can write its reply only after reading m1, since Noise mixes the first
        // message into the state that protects the second.
        const Bytes m2 = transport::PacketBuilder(transport::Key()).build_handshake(*r.write_message());
        y.send_to(x, m2.span());
        x.recv();
        (void)i.read_message(m2.span().subspan(64));
        // Session keys exist only once both messages have been processed. The move uses up the
        // handshake state, which is why i and r are rebuilt on each pass.
        benchmark::DoNotOptimize(std::move(i).into_session_keys());
        benchmark::DoNotOptimize(std::move(r).into_session_keys());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHandshake)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

// Joined but not started. Each send benchmark keeps its own static Pair, so the join happens once
// and is not repeated for every repetition.
struct Pair {
    std::shared_ptr<mesh::MeshNode> a, b;
    Pair() : a(make_node()), b(make_node()) { bench::join(*runtime(), *a, *b); }
};

const std::vector<std::uint8_t> kPayload(200, 0x5A);

void BM_SubprotocolSend(benchmark::State& state) {
    static Pair p;
    for (auto _ : state) {
        // The lambda captures nothing and takes its inputs as parameters, which the coroutine
        // frame holds; the referenced node outlives the task because p is static.
        runtime()->block_on([](mesh::MeshNode& a, transport::SocketAddr to) -> rt::Task<void> {
            for (int i = 0; i < kBatch; ++i) (void)co_await a.send_subprotocol(to, 0x0C00, kPayload);
        }(*p.a, p.b->local_addr()));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SubprotocolSend)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_BareSubprotocolSend(benchmark::State& state) {
    static Pair p;
    // Looked up once, before timing, so the bare side does not pay for finding the peer on each
    // message. The entry is there because Pair has already joined the nodes.
    auto session = p.a->peers->get(p.b->node_id)->session;
    for (auto _ : state) {
        runtime()->block_on([](transport::KivSession& s, std::shared_ptr<transport::KivSocket> sock,
                               transport::SocketAddr to) -> rt::Task<void> {
            // The payload is copied once per batch, so each message bears a hundredth of that
            // copy.
            const Bytes ev = Bytes::copy_from(std::span<const std::uint8_t>(kPayload));
            for (int i = 0; i < kBatch; ++i) {
                auto builder = s.pool().get();
                // The second argument is the message index, running from 0 to 99 and starting
                // again with each batch.
                const Bytes pkt = builder.build_subprotocol(0x0C00, static_cast<std::uint64_t>(i),
                                                            std::span<const Bytes>(&ev, 1), 0, 0x0C00);
                (void)co_await sock->send_to(pkt.span(), to);
            }
        }(*session, p.a->socket, p.b->local_addr()));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareSubprotocolSend)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    kiv::bench::RateReporter reporter;
    if (!kiv::bench::run_benchmarks_interleaved(argc, argv, reporter)) return 1;
    // Baselines: an in-memory Noise pair with its two datagrams; one builder's packet and one send.
    kiv::bench::print_ratios(reporter, {{"mesh_handshake_vs_bare", "BM_MeshHandshake/real_time", "BM_BareHandshake/real_time"},
                                        {"subprotocol_send_vs_session_send", "BM_SubprotocolSend/real_time",
                                         "BM_BareSubprotocolSend/real_time"}});
    // _Exit does not flush stdio buffers, so without this the printed ratios could be lost when
    // output goes to a pipe or file.
    std::fflush(stdout);
    std::_Exit(0);  // the static nodes and runtime need no orderly teardown here
}
