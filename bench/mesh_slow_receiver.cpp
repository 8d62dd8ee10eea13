// What a receiver that does not keep up costs: a 64 KiB-window stream of 1 KiB events (one packet
// per send_with_retry, as a host sends on a windowed stream) from this process into a node in a
// child process, sent at full speed while
//   - the child's host never polls, for 10 s: the child's resident memory growth against a budget
//     of 16 MB;
//   - the child, polling all the time until then, is stopped (SIGSTOP) for 5 s: the bytes its
//     sender put out meanwhile beyond one window, against a budget of two windows;
//   - the child's host polls slower than the sender (8 events every 5 ms) and stops polling for
//     1 s, ten times, polling slowly for 2 s after each: the most bytes waiting for it in the last
//     second after the tenth pause, against a budget of two windows;
//   - the same slow host on a fresh stream that the sender closes after 3 s and opens again (the
//     same id; the receiver's end lives on) 0.1 s later, or KIV_BENCH_REOPEN_GAP_MS later: the
//     most bytes waiting for it over the 5 s after the reopen, against a budget of two windows,
//     and the events sent after the reopen that never reached the host; and the events of the
//     reopened stream the host took in the 2 s after the reopen, against all it took in the 2 s
//     before the close.
// All but the last are budgets, not comparisons with a baseline: the window is what a receiver
// should have to hold. The last compares the stream with itself, before and after.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/node.hpp"
#include "support/mesh_join.hpp"
#include "support/process_memory.hpp"
#include "support/process_stop.hpp"
#include "support/runtime.hpp"
#include "support/shard_poller.hpp"
#include "util/hex.hpp"

using namespace kiv;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWindow = mesh::DEFAULT_STREAM_WINDOW_BYTES;
constexpr std::size_t kEventSize = 1024;
constexpr std::size_t kEventsPerPacket = mesh::kMaxFramedPayload / (kEventSize + 4);
constexpr std::uint64_t kPacketBytes = kEventsPerPacket * (kEventSize + 4) + mesh::kPacketOverhead;
constexpr auto kNoPollRun = 10s;
constexpr auto kPause = 5s;
constexpr int kHostPauses = 10;
constexpr auto kHostPause = 1s;
constexpr auto kSlowAfterPause = 2s;
constexpr auto kBeforeReopen = 3s;
constexpr auto kAfterReopen = 5s;
constexpr auto kReopenLook = 250ms;
constexpr auto kResumeSpan = 2s;  // before the close and after the reopen, for the resume figure
constexpr std::uint8_t kBeforeMark = 'A', kReopenedMark = 'R';  // the first byte of every event
constexpr double kMemoryBudget = 16e6;

// Bytes as the window counts them: a packet's for every packet's worth of events.
constexpr std::uint64_t window_bytes(std::uint64_t events) {
    return (events + kEventsPerPacket - 1) / kEventsPerPacket * kPacketBytes;
}

mesh::MeshNodeConfig config() { return mesh::MeshNodeConfig(*transport::SocketAddr::parse("127.0.0.1:0"), Secret<32>()); }

// ---- the child: a node whose host polls shard 0 only when told to ----------------------------

struct Lines {
    int fd;
    std::string buf;
    std::string next() {
        for (;;) {
            if (auto nl = buf.find('\n'); nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return line;
            }
            char chunk[256];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return "quit";
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

void say(int fd, const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

// Takes what waits on shard 0 until nothing came for a while; the events taken, each shown to `each`.
template <class F>
std::uint64_t drain(mesh::MeshNode& node, F each) {
    std::uint64_t n = 0;
    for (auto quiet = Clock::now(); Clock::now() - quiet < 200ms;) {
        const auto r = node.poll_shard_now(0, 4096);
        for (const auto& e : r.events) each(e);
        n += r.events.size();
        if (!r.events.empty()) quiet = Clock::now();
    }
    return n;
}

bool reopened_mark(const StoredEvent& e) {
    const auto raw = e.raw.view();
    return !raw.empty() && static_cast<std::uint8_t>(raw[0]) == kReopenedMark;
}

// A slow host (8 events every 5 ms, as "slow") that counts the events sent after a reopen.
class Tally {
public:
    explicit Tally(mesh::MeshNode& node)
        : node_(node), thread_([this] {
              while (!stop_.load()) {
                  const auto r = node_.poll_shard_now(0, 8);
                  for (const auto& e : r.events) marked_ += reopened_mark(e) ? 1 : 0;
                  taken_.store(taken_.load() + r.events.size());
                  marked_so_far_.store(marked_);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    // What the slow polling took so far: all events, and those sent after the reopen.
    std::pair<std::uint64_t, std::uint64_t> taken() const { return {taken_.load(), marked_so_far_.load()}; }
    ~Tally() { halt(); }
    // Stops the slow polling and takes what is left: the marked events taken in all.
    std::uint64_t finish() {
        halt();
        (void)drain(node_, [&](const StoredEvent& e) { marked_ += reopened_mark(e) ? 1 : 0; });
        return marked_;
    }

private:
    void halt() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    mesh::MeshNode& node_;
    std::atomic<bool> stop_{false};
    std::uint64_t marked_ = 0;  // the thread's until it is joined
    std::atomic<std::uint64_t> taken_{0}, marked_so_far_{0};
    std::thread thread_;        // last: starts once the rest is in place
};

[[noreturn]] void child_main(int in, int out) {
    auto rt = bench::must(rt::Runtime::create("kvbslowrx", 2), "child's runtime");
    auto node = bench::make_node(*rt, config());
    say(out, std::to_string(node->node_id) + " " + hex::encode(node->static_public_key()) + " " +
                 node->local_addr().to_string());
    Lines lines{in, {}};
    std::unique_ptr<test::ShardPoller> follower;
    std::unique_ptr<Tally> tally;
    std::uint64_t parent = 0;
    for (;;) {
        const std::string cmd = lines.next();
        if (cmd.starts_with("accept ")) {
            parent = std::stoull(cmd.substr(7));
            bench::must(rt->block_on(node->accept(parent)), "child's accept");
            bench::start(*rt, *node);
            say(out, "accepted");
        } else if (cmd == "follow") {  // poll all the time, as a host that keeps up
            follower = std::make_unique<test::ShardPoller>(*node, 0, 4096, std::chrono::microseconds(0), false);
            say(out, "following");
        } else if (cmd == "slow") {  // a host slower than its sender
            follower = std::make_unique<test::ShardPoller>(*node, 0, 8, std::chrono::milliseconds(5), false);
            say(out, "slow");
        } else if (cmd == "pause") {  // a host that stops polling for a while
            follower.reset();
            say(out, "paused");
        } else if (cmd.starts_with("pending ")) {  // events of the stream waiting for a poll
            const auto st = node->stream_stats(parent, std::stoull(cmd.substr(8)));
            say(out, "pending " + std::to_string(st ? st->inbound_pending : 0));
        } else if (cmd == "drain") {  // take what waits, until nothing came for a while
            say(out, "drained " + std::to_string(drain(*node, [](const StoredEvent&) {})));
        } else if (cmd == "slow tally") {  // "slow", counting the events sent after a reopen
            follower.reset();
            tally = std::make_unique<Tally>(*node);
            say(out, "slow");
        } else if (cmd == "taken") {  // what "slow tally" took so far: all events, and the marked ones
            const auto [all, marked] = tally ? tally->taken() : std::pair<std::uint64_t, std::uint64_t>{};
            say(out, "taken " + std::to_string(all) + " " + std::to_string(marked));
        } else if (cmd.starts_with("tally ")) {  // stop, drain, count them; and the stream's drops
            const std::uint64_t marked = tally ? tally->finish() : 0;
            tally.reset();
            const auto st = node->stream_stats(parent, std::stoull(cmd.substr(6)));
            say(out, "tally " + std::to_string(marked) + " " + std::to_string(st ? st->inbound_dropped : 0));
        } else {
            break;
        }
    }
    follower.reset();
    tally.reset();
    std::_Exit(0);
}

// ---- the parent: the sender --------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int to = -1;
    Lines from{-1, {}};
};

// Sends packets of 1 KiB events on the stream for `d`, each with send_with_retry as a host does
// (with few retries, so that no call runs on far past `d`); the bytes of the packets that went out,
// and how many sends met a full window.
struct Sent {
    std::uint64_t bytes = 0, backpressured = 0;
};
Sent send_for(rt::Runtime& rt, mesh::MeshNode& a, const mesh::StreamHandle& h, std::chrono::nanoseconds d,
              std::uint8_t mark = kBeforeMark) {
    const std::vector<Bytes> packet(kEventsPerPacket, Bytes::from_vector(std::vector<std::uint8_t>(kEventSize, mark)));
    Sent s;
    for (const auto end = Clock::now() + d; Clock::now() < end;) {
        auto r = rt.run_on_caller(a.send_with_retry(h, packet, 2));
        if (r) {
            s.bytes += kPacketBytes;
        } else if (r.error().kind() == mesh::StreamError::Kind::Backpressure) {
            ++s.backpressured;
        } else {
            bench::fail("send", r.error().display());
        }
    }
    return s;
}

}  // namespace

int main() {
    if (sodium_init() < 0) bench::fail("sodium_init", "-1");
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) bench::fail("pipes to the child", std::strerror(errno));
    Child child;
    child.pid = ::fork();  // before this process has any thread
    if (child.pid < 0) bench::fail("fork", std::strerror(errno));
    if (child.pid == 0) child_main(down[0], up[1]);
    ::close(down[0]);
    ::close(up[1]);
    child.to = down[1];
    child.from.fd = up[0];

    auto rt = bench::runtime("kvbslowtx");
    auto a = bench::make_node(*rt, config());
    char addr[128] = {}, key_hex[65] = {};
    unsigned long long child_id = 0;
    const std::string intro = child.from.next();
    if (std::sscanf(intro.c_str(), "%llu %64s %127s", &child_id, key_hex, addr) != 3) bench::fail("child's node", intro);
    const auto raw = hex::decode(key_hex);
    if (!raw || raw->size() != 32) bench::fail("child's key", key_hex);
    mesh::StaticKey key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    say(child.to, "accept " + std::to_string(a->node_id));
    const auto child_addr = transport::SocketAddr::parse(addr);
    if (!child_addr) bench::fail("child's address", addr);
    bench::must(rt->block_on(a->connect(*child_addr, key, child_id)), "connect to the child");
    if (const std::string line = child.from.next(); line != "accepted") bench::fail("child's accept", line);
    bench::start(*rt, *a);

    // 1. A host that never polls.
    const auto quiet = bench::must(a->open_stream(child_id, 4, mesh::StreamConfig{}), "stream");
    std::this_thread::sleep_for(500ms);  // the child settles after its start
    const std::uint64_t rss_before = test::resident_bytes(child.pid);
    const Sent nopoll = send_for(*rt, *a, quiet, kNoPollRun);
    const std::uint64_t rss_after = test::resident_bytes(child.pid);
    const double growth = static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0);
    say(child.to, "drain");
    const std::string drained = child.from.next();

    // 2. A host that keeps up, then stops for 5 s.
    const auto busy = bench::must(a->open_stream(child_id, 8, mesh::StreamConfig{}), "stream");
    say(child.to, "follow");
    (void)child.from.next();
    const Sent warm = send_for(*rt, *a, busy, 1s);
    if (!test::stop_process(child.pid)) bench::fail("stopping the child", "it did not stop");
    const Sent paused = send_for(*rt, *a, busy, kPause);
    ::kill(child.pid, SIGCONT);
    const Sent after = send_for(*rt, *a, busy, 1s);

    // 3. A host slower than its sender that stops polling again and again.
    constexpr std::uint64_t kPausing = 16;  // shard 0 of the child's shards, however many
    const auto pausing = bench::must(a->open_stream(child_id, kPausing, mesh::StreamConfig{}), "stream");
    const auto ask = [&](const std::string& cmd) {
        say(child.to, cmd);
        return child.from.next();
    };
    // The most bytes waiting for the host over the last second of a slow stretch.
    const auto slow_stretch = [&] {
        (void)ask("slow");
        (void)send_for(*rt, *a, pausing, kSlowAfterPause - 1s);
        std::uint64_t most = 0;
        for (int i = 0; i < 4; ++i) {
            (void)send_for(*rt, *a, pausing, 250ms);
            const std::string line = ask("pending " + std::to_string(kPausing));
            most = std::max<std::uint64_t>(most, window_bytes(std::stoull(line.substr(8))));
        }
        return most;
    };
    std::vector<std::uint64_t> waiting_after;  // after pause 0 (none yet), 1, 2, ...
    waiting_after.push_back(slow_stretch());
    for (int pause = 1; pause <= kHostPauses; ++pause) {
        (void)ask("pause");
        (void)send_for(*rt, *a, pausing, kHostPause);
        waiting_after.push_back(slow_stretch());
    }

    // 4. The same slow host; the sender closes its stream and opens it again.
    constexpr std::uint64_t kReopened = 32;  // shard 0 again
    const char* gap_env = std::getenv("KIV_BENCH_REOPEN_GAP_MS");
    const auto gap = std::chrono::milliseconds(gap_env ? std::strtoull(gap_env, nullptr, 10) : 100);
    auto reopened = bench::must(a->open_stream(child_id, kReopened, mesh::StreamConfig{}), "stream");
    // The slow host's counts so far: all events, and those sent after the reopen.
    const auto taken = [&] {
        unsigned long long all = 0, marked = 0;
        if (const std::string line = ask("taken"); std::sscanf(line.c_str(), "taken %llu %llu", &all, &marked) != 2)
            bench::fail("child's count", line);
        return std::pair<std::uint64_t, std::uint64_t>(all, marked);
    };
    (void)ask("slow tally");
    (void)send_for(*rt, *a, reopened, kBeforeReopen - kResumeSpan);
    const std::uint64_t taken_before_from = taken().first;
    (void)send_for(*rt, *a, reopened, kResumeSpan);
    const std::uint64_t taken_before = taken().first - taken_before_from;
    a->close_stream(child_id, kReopened);
    std::this_thread::sleep_for(gap);
    reopened = bench::must(a->open_stream(child_id, kReopened, mesh::StreamConfig{}), "stream");
    const auto reopened_at = Clock::now();
    const std::uint64_t taken_after_from = taken().second;
    std::optional<std::uint64_t> taken_after;  // events of the reopened stream, over kResumeSpan
    std::uint64_t most_after_reopen = 0;  // events
    std::uint64_t sent_after_reopen = 0;  // bytes
    for (auto end = reopened_at + kAfterReopen; Clock::now() < end;) {
        // A look ends at the end of the resume span, to count it on time.
        auto look = std::chrono::duration_cast<std::chrono::nanoseconds>(kReopenLook);
        if (!taken_after) look = std::min(look, std::chrono::nanoseconds(reopened_at + kResumeSpan - Clock::now()));
        sent_after_reopen += send_for(*rt, *a, reopened, look, kReopenedMark).bytes;
        if (!taken_after && Clock::now() >= reopened_at + kResumeSpan) taken_after = taken().second - taken_after_from;
        const std::string line = ask("pending " + std::to_string(kReopened));
        most_after_reopen = std::max<std::uint64_t>(most_after_reopen, std::stoull(line.substr(8)));
    }
    const std::uint64_t reopened_events = sent_after_reopen / kPacketBytes * kEventsPerPacket;
    unsigned long long reopened_taken = 0, dropped = 0;
    if (const std::string line = ask("tally " + std::to_string(kReopened));
        std::sscanf(line.c_str(), "tally %llu %llu", &reopened_taken, &dropped) != 2) {
        bench::fail("child's tally", line);
    }
    const std::uint64_t lost = reopened_events > reopened_taken ? reopened_events - reopened_taken : 0;

    say(child.to, "quit");
    int status = 0;
    ::waitpid(child.pid, &status, 0);

    std::printf("never-polling host, %lld s: %.1f MB sent (%llu sends met a full window), receiver resident %.1f -> %.1f MB; "
                "afterwards %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kNoPollRun).count()),
                static_cast<double>(nopoll.bytes) / 1e6, static_cast<unsigned long long>(nopoll.backpressured),
                static_cast<double>(rss_before) / 1e6, static_cast<double>(rss_after) / 1e6, drained.c_str());
    std::printf("stopped host, %lld s: %.1f kB sent meanwhile (%.2f windows; %llu sends met a full window); "
                "%.1f MB/s before, %.1f MB/s in the second after\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPause).count()),
                static_cast<double>(paused.bytes) / 1e3, static_cast<double>(paused.bytes) / kWindow,
                static_cast<unsigned long long>(paused.backpressured), static_cast<double>(warm.bytes) / 1e6,
                static_cast<double>(after.bytes) / 1e6);
    std::printf("host pausing %d times for %lld ms, polling 8 events every 5 ms between: most kB waiting in the last "
                "second before any pause %.1f, after pause 1 %.1f, 5 %.1f, 10 %.1f\n",
                kHostPauses, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kHostPause).count()),
                static_cast<double>(waiting_after[0]) / 1e3, static_cast<double>(waiting_after[1]) / 1e3,
                static_cast<double>(waiting_after[5]) / 1e3, static_cast<double>(waiting_after[kHostPauses]) / 1e3);
    std::printf("stream closed after %lld s into a host polling 8 events every 5 ms and reopened %lld ms later: "
                "over the %lld s after, %llu events sent, most waiting %llu events (%.1f kB), %llu never taken "
                "(%llu dropped as counted by the receiver)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kBeforeReopen).count()),
                static_cast<long long>(gap.count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kAfterReopen).count()),
                static_cast<unsigned long long>(reopened_events), static_cast<unsigned long long>(most_after_reopen),
                static_cast<double>(window_bytes(most_after_reopen)) / 1e3, static_cast<unsigned long long>(lost), dropped);
    std::printf("the same reopened stream: the host took %llu events in the %lld s before the close, %llu of the "
                "reopened stream in the %lld s after the reopen\n",
                static_cast<unsigned long long>(taken_before),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kResumeSpan).count()),
                static_cast<unsigned long long>(taken_after.value_or(0)),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kResumeSpan).count()));
    // Budget: 16 MB of receiver memory for 10 s of a 64 KiB-window stream into a host that never
    // polls (growth below one page counts as one page).
    std::printf("RATIO nopoll_receiver_memory_budget %.3f\n", kMemoryBudget / std::max(growth, 4096.0));
    // Budget: two windows sent beyond the first into a receiver stopped for 5 s.
    const double beyond = paused.bytes > kWindow ? static_cast<double>(paused.bytes - kWindow) : 0;
    std::printf("RATIO paused_receiver_overshoot_budget %.3f\n", 2.0 * kWindow / std::max(beyond, 1.0));
    // Budget: two windows waiting at a host that polls at its own pace, after the tenth of its pauses.
    std::printf("RATIO repeated_pause_overshoot_budget %.3f\n",
                2.0 * kWindow / std::max(static_cast<double>(waiting_after[kHostPauses]), 1.0));
    // Budget: two windows waiting at a slow host over the 5 s after its sender reopened the stream.
    std::printf("RATIO reopened_stream_overshoot_budget %.3f\n",
                2.0 * kWindow / std::max(static_cast<double>(window_bytes(most_after_reopen)), 1.0));
    // Budget-style, against the stream's own pace: what the slow host took of the reopened stream in
    // the 2 s after the reopen, over what it took of the stream in the 2 s before the close. A
    // reopened stream that waits for its credit to count again takes a fraction of it; higher is better.
    std::printf("RATIO reopened_stream_resume_vs_before %.3f\n",
                static_cast<double>(taken_after.value_or(0)) / std::max(static_cast<double>(taken_before), 1.0));
    std::fflush(stdout);
    std::_Exit(0);  // the node and the runtime need no orderly teardown here
}
