// A windowed stream (64 KiB, fire-and-forget, 1 KiB events, one packet per send_with_retry)
// between two started nodes through the loopback fault relay dropping 1 % of the datagrams both
// ways, against the same stream through the same relay dropping nothing. Rounds of each alternate;
// events/s is what the receiver's host polled within a round (it polls all the time, giving way to
// other threads when nothing waits: credit comes back as it takes the events), the ratio is of the
// medians. The sender's stalls (too little credit for a packet and nothing acknowledged meanwhile,
// sampled every 20 µs as the receiver polls) under loss are set against the longest stall of the
// clean stream plus two loss timeouts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sodium.h>
#include <thread>
#include <vector>

#include "mesh/node.hpp"
#include "support/fault_relay.hpp"
#include "support/mesh_join.hpp"
#include "transport/send_loss.hpp"
#include "transport/session.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 5;
constexpr auto kRound = 2s;  // per side and round: 10 s of each in all
constexpr std::size_t kEventSize = 1024;
constexpr double kLoss = 0.01;

using Clock = std::chrono::steady_clock;

std::shared_ptr<rt::Runtime> runtime() {
    static auto rt = bench::must(rt::Runtime::create("kvbenchloss", 2), "runtime");
    return rt;
}

mesh::MeshNodeConfig config() {
    mesh::MeshNodeConfig cfg(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>());
    cfg.recv_buffer_size = cfg.send_buffer_size = 4 << 20;
    return cfg;
}

std::shared_ptr<mesh::MeshNode> make_node() {
    return bench::make_node(*runtime(), config());
}

struct Link {
    std::shared_ptr<mesh::MeshNode> a = make_node(), b = make_node();
    test::FaultRelay relay{a->local_addr(), b->local_addr(), 42};

    Link() {
        relay.widen_buffers(4 << 20);
        relay.pass_handshakes(true);
        bench::join_and_start(*runtime(), *a, *b, relay.port_for_a());
    }
};

struct Round {
    double events_per_s = 0;
    // Periods in which the sender had too little credit for a packet and nothing came back (no
    // grant moved the mark): how long each lasted and the loss timeout when it began, in ms.
    std::vector<std::pair<double, double>> stalls;
};

// Sends for one round on a fresh stream (an id on shard 0) while this thread polls b and watches
// the sender's credit.
Round run(Link& link, std::uint64_t stream, bool lossy) {
    test::FaultRelay::Faults faults;
    faults.drop = lossy ? kLoss : 0;
    link.relay.set_faults(faults);
    const auto handle = bench::must(link.a->open_stream(link.b->node_id, stream * 4, mesh::StreamConfig{}), "stream");
    const auto session = link.a->peers->get(link.b->node_id)->session;
    const Bytes payload = Bytes::from_vector(std::vector<std::uint8_t>(kEventSize, 0x41));
    std::atomic<bool> stop{false};
    std::optional<mesh::StreamError> failed;  // the sender's first failure, read once it has ended
    auto sender = runtime()->spawn([](mesh::MeshNode& a, mesh::StreamHandle h, Bytes payload, std::atomic<bool>& stop,
                                      std::optional<mesh::StreamError>& failed) -> rt::Task<void> {
        while (!stop.load(std::memory_order_relaxed)) {
            std::vector<Bytes> one(1, payload);
            auto sent = co_await a.send_with_retry(h, std::move(one), 4096);
            if (!sent && !failed) failed = sent.error();
        }
    }(*link.a, handle, payload, stop, failed));

    Round out;
    std::uint64_t delivered = 0;
    std::uint64_t mark = 0;
    std::optional<Clock::time_point> stalled_since;
    double timeout_ms = 0;  // the loss timeout when the current stall began
    const auto start = Clock::now();
    auto next_look = start;
    while (Clock::now() - start < kRound) {
        auto r = link.b->poll_shard_now(0, 4096);
        delivered += r.events.size();
        if (r.events.empty()) std::this_thread::yield();
        const auto now = Clock::now();
        if (now < next_look) continue;
        next_look = now + 20us;
        session->read_stream(handle.stream_id, [&](const transport::StreamState& s) {
            const bool blocked = s.send.credit() < kEventSize + 4 + mesh::kPacketOverhead;
            const std::uint64_t m = s.send.books().mark();
            if (blocked && m == mark) {
                if (!stalled_since) {
                    stalled_since = now;
                    timeout_ms = static_cast<double>(s.send.loss_timeout_ns()) / 1e6;
                }
            } else if (stalled_since) {
                out.stalls.emplace_back(std::chrono::duration<double, std::milli>(now - *stalled_since).count(),
                                        timeout_ms);
                stalled_since.reset();
            }
            mark = m;
        });
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    // The sender's last send ends once its credit comes back, which takes a host that polls.
    std::atomic<bool> ended{false};
    std::thread host([&] {
        while (!ended.load(std::memory_order_relaxed)) {
            (void)link.b->poll_shard_now(0, 4096);
            std::this_thread::yield();
        }
    });
    (void)runtime()->block_on(sender.join());
    ended = true;
    host.join();
    if (failed) bench::fail(std::string("a send with retries on the ") + (lossy ? "lossy" : "clean") + " stream",
                            failed->display());
    out.events_per_s = static_cast<double>(delivered) / secs;
    link.a->close_stream(link.b->node_id, handle.stream_id);
    (void)runtime()->block_on(link.b->poll_shard(0, std::nullopt, 1 << 20));  // what came late
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value below which `share` of the samples lie.
double percentile(std::vector<double> v, double share) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(share * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    Link link;
    std::vector<double> clean, lossy, clean_stalls, lossy_stalls;
    std::vector<std::pair<double, double>> lossy_stalls_with_timeouts;
    std::uint64_t stream = 1;
    for (int i = 0; i < kRounds; ++i) {
        // Alternating which side goes first, so a change of load falls on both alike.
        for (const bool lossy_round : {i % 2 == 0, i % 2 != 0}) {
            const Round r = run(link, stream++, lossy_round);
            (lossy_round ? lossy : clean).push_back(r.events_per_s);
            for (const auto& [ms, timeout] : r.stalls) (lossy_round ? lossy_stalls : clean_stalls).push_back(ms);
            if (lossy_round) lossy_stalls_with_timeouts.insert(lossy_stalls_with_timeouts.end(), r.stalls.begin(), r.stalls.end());
        }
    }
    auto range = [](const std::vector<double>& v) {
        return std::pair{*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
    };
    const auto [clean_lo, clean_hi] = range(clean);
    const auto [lossy_lo, lossy_hi] = range(lossy);
    std::printf("clean: median %.0f events/s (%.0f .. %.0f)\n", median(clean), clean_lo, clean_hi);
    std::printf("1%% loss: median %.0f events/s (%.0f .. %.0f)\n", median(lossy), lossy_lo, lossy_hi);
    const double clean_longest = percentile(clean_stalls, 1);
    // The stall under loss that came closest to its bound: the longest clean stall (the machine's own
    // pauses and ordinary waits for grants) plus two loss timeouts as they were when it began.
    double worst = 0, worst_ms = 0, worst_timeout = 0;
    for (const auto& [ms, timeout] : lossy_stalls_with_timeouts) {
        if (const double share = ms / (2 * timeout + clean_longest); share > worst) worst = share, worst_ms = ms, worst_timeout = timeout;
    }
    std::printf("sender stalls (too little credit, nothing acknowledged): clean %zu, p99 %.1f ms, longest %.1f ms; "
                "1%% loss %zu, p99 %.1f ms, longest %.1f ms; nearest its bound: %.1f ms with a loss timeout of %.1f ms\n",
                clean_stalls.size(), percentile(clean_stalls, 0.99), clean_longest, lossy_stalls.size(),
                percentile(lossy_stalls, 0.99), percentile(lossy_stalls, 1), worst_ms, worst_timeout);
    // Baseline: the same stream through the same relay with no datagram dropped.
    std::printf("RATIO stream_under_1pct_loss_vs_clean %.3f\n", median(lossy) / median(clean));
    // At least 1 when no stall under loss outlasted the longest clean stall by more than two loss
    // timeouts.
    std::printf("RATIO stream_loss_stall_bound_over_stall %.3f\n", worst > 0 ? 1 / worst : 0.0);
    std::fflush(stdout);
    std::_Exit(0);  // the nodes and the runtime need no orderly teardown here
}
