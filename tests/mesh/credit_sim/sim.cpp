#include "mesh/credit_sim/sim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "mesh/grant_outbox.hpp"
#include "mesh/inbound.hpp"
#include "mesh/stream.hpp"
#include "mesh/stream_data.hpp"
#include "mesh/window_grant.hpp"
#include "transport/cipher.hpp"
#include "transport/packet.hpp"
#include "transport/session.hpp"
#include "transport/stream_state.hpp"

namespace kiv::mesh::sim {
namespace {

constexpr std::uint64_t kStreamId = 4;
// The wall clock of both nodes, for the stream's last activity: far from the monotonic one.
constexpr std::uint64_t kUnixOffset = 1'700'000'000 * kSec;
// send_with_retry's back-off (mesh/streams.cpp).
constexpr std::uint64_t kFirstBackoff = 5 * kMs;
constexpr std::uint64_t kMaxBackoff = 200 * kMs;
// The outbox's flusher sends what a poll handed over within this (mesh/grant_outbox.hpp).
constexpr std::uint64_t kFlushDelay = std::chrono::nanoseconds(GrantOutbox::kFlushDelay).count();

std::shared_ptr<transport::KivSession> make_session(std::uint64_t id, bool default_reliable) {
    transport::SessionKeys keys;
    keys.session_id = id;
    return transport::KivSession::create(std::move(keys), *SocketAddr::parse("127.0.0.1:9"), 4, default_reliable);
}

// One packet of the stream, charged by the sender, as the run knows its fate.
struct Packet {
    enum class State { Charged, OnLink, Queued, Taken, Lost };
    std::size_t inc = 0;  // the incarnation of the sender's stream it was charged on
    std::uint64_t at = 0;
    std::uint64_t bytes = 0;
    std::uint16_t events = 0;
    std::uint16_t events_taken = 0;
    unsigned copies = 0;  // on the path
    State state = State::Charged;
    std::uint64_t end() const noexcept { return at + bytes; }
};

struct DataDatagram {
    std::uint64_t uid = 0;
    std::uint64_t counter = 0;
    transport::PacketHeader header;
    Bytes plain;
};

struct GrantDatagram {
    std::uint64_t counter = 0;
    WindowGrant grant;
    bool answers_probe = false;
};

// One incarnation of the sender's stream (opened, then closed or evicted), as the run sees it.
struct Incarnation {
    std::shared_ptr<transport::StreamState> stream;
    std::uint64_t epoch = 0;
    std::uint64_t taken_to = 0;  // the end of the furthest packet its receiver's host took
    std::uint64_t waiting = 0;   // bytes of its packets waiting at the receiver
    std::uint64_t probes_waiting = 0;
    std::uint64_t mark = 0;             // the books' mark as last looked at
    std::vector<std::uint64_t> probes;  // where its probes were charged, ascending (less any taken back)
    std::uint64_t opened_at = 0;
    std::size_t data_waiting = 0;  // its packets with events waiting at the receiver
    std::uint64_t drained_at = 0;  // when the host took the last of them
    std::uint64_t lost_to = 0;     // the end of the furthest of its packets lost (or never sent)
};

class World;

// Where the receiver's outbox sends its grants: onto the simulated path.
class PathSink final : public GrantSink {
public:
    explicit PathSink(World& w) : w_(w) {}
    void add(std::shared_ptr<transport::KivSession>, std::shared_ptr<const transport::StreamState>,
             const WindowGrant& grant) override {
        pending_.push_back(grant);
    }
    void flush() noexcept override;

private:
    World& w_;
    std::vector<WindowGrant> pending_;
};

class World {
public:
    World(const Scenario& sc, const RunOptions& opt)
        : sc_(sc),
          opt_(opt),
          rng_(sc.seed),
          tx_session_(make_session(1, false)),
          rx_session_(make_session(1, sc.receiver_default_reliable)),
          budget_(std::make_shared<InboundBudget>(sc.inbound_cap, 1)),
          sink_(std::make_shared<PathSink>(*this)),
          outbox_(std::make_shared<GrantOutbox>(GrantRoute{}, sink_)),
          queue_(budget_, outbox_),
          data_(clock_, rng_.fork(), sc.data, [this](const DataDatagram& d) { on_data(d); },
                [this](const DataDatagram& d) { copy_lost(d.uid); }),
          grants_(clock_, rng_.fork(), sc.grants, [this](const GrantDatagram& g) { on_grant(g); },
                  [](const GrantDatagram&) {}) {
        chance_ = rng_.fork();
        start_ = clock_.now();
        threads_.resize(std::max(sc.sender_threads, 1u));
    }

    Outcome run() {
        if (opt_.data_script) {
            data_.set_script([this](const DataDatagram& d, std::uint64_t index) {
                const Packet& p = packets_[d.uid];
                return opt_.data_script(Sent{index, since_start(), p.inc, p.at, p.bytes, p.events == 0, 0});
            });
        }
        if (opt_.grant_script) {
            grants_.set_script([this](const GrantDatagram& g, std::uint64_t index) {
                return opt_.grant_script(Sent{index, since_start(), 0, 0, 0, false, g.grant.taken_to, g.answers_probe});
            });
        }
        rx_session_->open_stream_full(kStreamId, sc_.receiver_reliable, 1, sc_.receiver_window.value_or(sc_.window));
        open_sender();
        for (std::size_t t = 0; t < threads_.size(); ++t) clock_.at(start_, [this, t] { attempt(t); });
        if (sc_.produce_every_ns != 0) clock_.at(start_, [this] { produce(); });
        clock_.at(start_, [this] { poll(); });
        clock_.at(start_ + sc_.heartbeat_ns, [this] { heartbeat(); });
        for (const SenderEnd& e : sc_.sender_ends) clock_.at(start_ + e.at_ns, [this, e] { end_sender(e); });
        clean_at_ = start_ + sc_.run_ns - std::min(sc_.clean_tail_ns, sc_.run_ns);
        clock_.at(clean_at_, [this] { clean(); });
        for (const std::uint64_t at : sc_.receiver_evictions) {
            clock_.at(start_ + at, [this] { (void)rx_session_->close_stream_at(kStreamId, clock_.now()); });
        }
        const std::uint64_t end = start_ + sc_.run_ns;
        while (clock_.step(end)) {
            check();
            if (opt_.stop_at_first && out_.failed()) break;
        }
        unhold();
        return out_;
    }

    // The outbox handed its grants to the socket. They go on the path once the step that flushed
    // them is done (at the same time), so that they are seen with what the step took.
    void flushed(std::vector<WindowGrant>& grants) {
        for (const WindowGrant& g : grants) outgoing_.push_back(g);
        grants.clear();
    }

private:
    std::uint64_t since_start() const noexcept { return clock_.now() - start_; }
    std::uint64_t unix_now() const noexcept { return kUnixOffset + clock_.now(); }
    std::uint32_t window() const noexcept {
        return opt_.sabotage == Sabotage::WideWindow ? 2 * sc_.window : sc_.window;
    }

    template <class... A>
    void trace(fmt::format_string<A...> f, A&&... a) {
        if (!opt_.trace) return;
        std::fprintf(stderr, "%10.6f %s\n", static_cast<double>(since_start()) / 1e9,
                     fmt::format(f, std::forward<A>(a)...).c_str());
    }

    // ---- the sender ----

    void open_sender() {
        const std::uint64_t epoch = tx_session_->open_stream_full(kStreamId, sc_.receiver_reliable, 1, window());
        Incarnation inc;
        inc.epoch = epoch;
        inc.opened_at = clock_.now();
        inc.stream = tx_session_->streams().get(kStreamId).value_or(nullptr);
        incs_.push_back(std::move(inc));
        open_ = true;
        end_ = End::Open;
        unhold();
        trace("open incarnation {} (epoch {})", incs_.size() - 1, epoch);
    }

    Incarnation& current() { return incs_.back(); }

    // The node's own ways of ending the stream: a host's close, the heartbeat loop's idle eviction
    // (every stream idle longer than the time-out; here any activity before now), or the least
    // recently used stream making room for a new one.
    void end_sender(const SenderEnd& e) {
        if (!open_) return;
        switch (e.how) {
            case SenderEnd::How::Closed: (void)tx_session_->close_stream_at(kStreamId, clock_.now()); break;
            case SenderEnd::How::EvictedIdle:
                tx_session_->evict_idle_streams_at(0, SIZE_MAX, unix_now() + 1, clock_.now());
                break;
            case SenderEnd::How::EvictedCrowded: tx_session_->trim_streams_to(0, clock_.now()); break;
        }
        if (tx_session_->streams().contains(kStreamId)) return;
        const bool evicted = e.how != SenderEnd::How::Closed;
        open_ = false;
        end_ = evicted ? End::Evicted : End::Closed;
        unhold();
        trace("sender's stream {}", evicted ? "evicted" : "closed");
        if (!evicted) {
            clock_.after(e.reopen_after_ns, [this] {
                open_sender();
                wake_all();
            });
        }
    }

    // A sender thread was refused for lack of credit: the stream is held up until a charge goes
    // through.
    void hold(std::uint32_t bytes) {
        held_bytes_ = bytes;
        if (held_since_) return;
        held_since_ = clock_.now();
        progress_ = clock_.now();
    }
    void unhold() {
        if (held_since_) {
            const std::uint64_t now = clock_.now();
            out_.longest_hold_ns = std::max(out_.longest_hold_ns, now - *held_since_ - paused_within(*held_since_, now));
        }
        held_since_.reset();
    }

    // The faults stop: the path delivers everything in order, sends go through, the host polls.
    void clean() {
        clean_ = true;
        for (LinkFaults* f : {&data_.faults(), &grants_.faults()}) *f = LinkFaults{f->latency_ns};
        data_.set_script(nullptr);
        grants_.set_script(nullptr);
        trace("the faults stop");
    }

    void produce() {
        backlog_ += sc_.produce_events;
        wake_all();
        clock_.after(sc_.produce_every_ns, [this] { produce(); });
    }

    bool have_events() const noexcept { return sc_.produce_every_ns == 0 || backlog_ > 0; }

    // One pass of a sender thread (mesh/streams.cpp send_events for one packet, and send_with_retry's
    // wait after backpressure).
    void attempt(std::size_t t) {
        Thread& th = threads_[t];
        th.waiting = false;
        if (!have_events()) {
            th.idle = true;  // woken by produce()
            return;
        }
        th.idle = false;
        if (end_ == End::Closed) {
            th.idle = true;  // woken when its host opens it again
            return;
        }
        // An evicted stream: the host's send finds it gone and opens it again.
        if (end_ == End::Evicted) open_sender();
        const auto n = static_cast<std::uint16_t>(
            sc_.produce_every_ns == 0 ? sc_.events_per_packet : std::min<std::uint64_t>(backlog_, sc_.events_per_packet));
        const std::uint32_t payload = n * (sc_.event_bytes + 4);
        const std::uint32_t bytes = payload + kPacketOverhead;
        Incarnation& inc = current();
        const std::uint64_t seen = inc.stream->send.returned.count();
        auto slot = transport::KivSession::try_acquire_tx_credit_at(tx_session_, kStreamId, true, inc.epoch, bytes,
                                                                    clock_.now(), unix_now());
        using Kind = transport::TxCreditOutcome::Kind;
        if (slot.kind == Kind::Granted) {
            if (sc_.produce_every_ns != 0) backlog_ -= n;
            th.backoff = kFirstBackoff;
            unhold();
            const std::uint64_t leaves = depart(std::move(slot), n, payload);
            clock_.at(leaves, [this, t] { attempt(t); });
            return;
        }
        if (slot.kind == Kind::Gone) {
            open_ = false;
            end_ = End::Evicted;
            clock_.after(0, [this, t] { attempt(t); });
            return;
        }
        hold(bytes);
        if (slot.kind == Kind::Probe) {
            if (opt_.sabotage == Sabotage::NoProbes) {
                slot.guard.reset();  // never sent: its credit comes back
            } else {
                (void)depart(std::move(slot), 0, 0);
            }
        }
        // send_with_retry: sleeps for the back-off, or until a probe is due, or until credit returns.
        const auto due = inc.stream->send.probe_due_in_ns(clock_.now());
        const std::uint64_t step = std::min<std::uint64_t>(th.backoff, due ? std::max<std::uint64_t>(*due, kMs) : ~0ull);
        th.backoff = std::min(th.backoff * 2, kMaxBackoff);
        th.waiting = true;
        th.seen = seen;
        const std::uint64_t token = ++th.token;
        clock_.after(step, [this, t, token] {
            if (threads_[t].waiting && threads_[t].token == token) attempt(t);
        });
    }

    // Builds the packet a reservation paid for and puts it on the path once its send is done (up
    // to send_spread_ns later, as another thread's send may be). Returns when it leaves.
    std::uint64_t depart(transport::TxCreditOutcome slot, std::uint16_t events, std::uint32_t payload) {
        const std::uint64_t uid = packets_.size();
        Packet p;
        p.inc = incs_.size() - 1;
        p.at = slot.guard->at();
        p.bytes = slot.guard->bytes();
        p.events = events;
        if (events == 0 && held_since_) progress_ = clock_.now();
        if (events == 0) current().probes.push_back(p.at);
        packets_.push_back(p);

        transport::HeaderFields f;
        f.stream_id = kStreamId;
        f.sequence = slot.sequence;
        f.place = slot.place;
        f.payload_len = static_cast<std::uint16_t>(payload);
        f.event_count = events;
        std::array<std::uint8_t, transport::HEADER_SIZE> raw{};
        transport::write_header(raw.data(), f);
        DataDatagram d{uid, 0, transport::PacketHeader(raw), frames(uid, events)};

        const std::uint64_t leaves = clock_.now() + (sc_.send_spread_ns == 0 ? 0 : chance_.below(sc_.send_spread_ns + 1));
        auto guard = std::make_shared<transport::TxSlotGuard>(std::move(*slot.guard));
        clock_.at(leaves, [this, d = std::move(d), guard = std::move(guard)]() mutable {
            if (!clean_ && chance_.chance(sc_.send_failure)) {
                guard.reset();  // dropped armed: the credit comes back
                settle_lost(d.uid);
                trace("send of {} failed", d.uid);
                // A probe whose charge was taken back is no longer in flight.
                Incarnation& inc = incs_[packets_[d.uid].inc];
                if (!inc.probes.empty() && inc.probes.back() == packets_[d.uid].at &&
                    inc.stream->send.books().charged() == packets_[d.uid].at) {
                    inc.probes.pop_back();
                }
                credit_returned();
                return;
            }
            d.counter = data_counter_++;
            Packet& p = packets_[d.uid];
            p.state = Packet::State::OnLink;
            ++out_.packets_sent;
            if (p.events == 0) ++out_.probes_sent;
            trace("send {} [{}, {}) inc {}{}", d.uid, p.at, p.end(), p.inc, p.events == 0 ? " probe" : "");
            guard->disarm();
            p.copies = data_.send(d);
            if (p.copies == 0 && p.state == Packet::State::OnLink) settle_lost(d.uid);
        });
        return leaves;
    }

    Bytes frames(std::uint64_t uid, std::uint16_t events) const {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(events) * (sc_.event_bytes + 4));
        std::uint8_t* w = out.data();
        for (std::uint16_t i = 0; i < events; ++i) {
            transport::put_u32(w, sc_.event_bytes);
            if (sc_.event_bytes >= 8) transport::put_u64(w + 4, uid);
            w += 4 + sc_.event_bytes;
        }
        return Bytes::from_vector(std::move(out));
    }

    void wake_all() {
        for (std::size_t t = 0; t < threads_.size(); ++t) {
            Thread& th = threads_[t];
            if (th.idle) {
                th.idle = false;
                clock_.after(0, [this, t] { attempt(t); });
            }
        }
    }

    // Threads waiting for credit see it come back (send_with_retry's wait on `returned`).
    void credit_returned() {
        if (!open_) return;
        const std::uint64_t count = current().stream->send.returned.count();
        for (std::size_t t = 0; t < threads_.size(); ++t) {
            Thread& th = threads_[t];
            if (th.waiting && th.seen != count) {
                th.waiting = false;
                clock_.after(0, [this, t] { attempt(t); });
            }
        }
    }

    // The heartbeat loop's idle probes (mesh/heartbeat_loop.cpp).
    void heartbeat() {
        clock_.after(sc_.heartbeat_ns, [this] { heartbeat(); });
        if (!open_ || opt_.sabotage == Sabotage::NoProbes) return;
        transport::StreamState& s = *current().stream;
        const auto at = s.send.reserve_idle_probe(clock_.now());
        if (!at) return;
        const std::uint64_t seq = s.tx_seq.fetch_add(1, std::memory_order_relaxed);
        transport::TxCreditOutcome slot;
        slot.kind = transport::TxCreditOutcome::Kind::Probe;
        slot.sequence = seq;
        slot.guard.emplace(current().stream, kStreamId, current().epoch, transport::PROBE_BYTES, *at);
        slot.place = s.send.place(*at, transport::PROBE_BYTES);
        (void)depart(std::move(slot), 0, 0);
        trace("idle probe at {}", *at);
    }

    void on_grant(const GrantDatagram& g) {
        if (!tx_replay_.check(g.counter) || !tx_replay_.commit(g.counter)) return;
        WindowGrant grant = g.grant;
        if (opt_.sabotage == Sabotage::TrustAhead) grant.taken_to += sc_.events_per_packet * (sc_.event_bytes + 4) + 80;
        if (opt_.sabotage == Sabotage::GrantsWaitOutClose &&
            tx_session_->grant_blocked_by_recent_close_at(grant.stream_id, clock_.now())) {
            trace("grant {} of window {} dropped: the stream was closed less than 2 s ago", grant.taken_to,
                  grant.window_id);
            return;
        }
        ++out_.grants_applied;
        apply_window_grant(*tx_session_, grant, clock_.now());
        trace("grant {} of window {}", grant.taken_to, grant.window_id);
        credit_returned();
    }

    // ---- the receiver ----

    // A copy of a data packet arrives: the receive loop's steps for stream data
    // (MeshNode::process_local_packet), with the replay window and the inbound queue.
    void on_data(const DataDatagram& d) {
        Packet& p = packets_[d.uid];
        if (p.copies > 0) --p.copies;
        if (!rx_replay_.check(d.counter)) return copy_lost(d.uid, false);
        const std::size_t len = d.plain.size();
        std::uint8_t* room = queue_.reserve(len);
        if (!rx_replay_.commit(d.counter)) return copy_lost(d.uid, false);
        Bytes plain;
        InboundQueue* queue = nullptr;
        if (room != nullptr) {
            if (len > 0) std::memcpy(room, d.plain.data(), len);
            plain = queue_.take_reserved(len);
            queue = &queue_;
        } else {
            plain = d.plain;
        }
        const std::size_t before = queue_.packets_approx();
        accept_stream_data(d.header, std::move(plain), queue, rx_session_, 0);
        if (queue_.packets_approx() > before) {
            p.state = Packet::State::Queued;
            mirror_.push_back(d.uid);
            Incarnation& inc = incs_[p.inc];
            inc.waiting += p.bytes;
            if (p.events == 0) ++inc.probes_waiting;
            if (p.events > 0) {
                ++data_waiting_;
                ++inc.data_waiting;
            }
            trace("queued {}", d.uid);
        } else {
            trace("{} {}", room == nullptr ? "dropped at the cap" : "not queued", d.uid);
            if (p.state == Packet::State::OnLink) settle_lost(d.uid);
        }
        // The receive loop sends what polls left due once it has read its datagrams.
        if (!outbox_->empty()) (void)outbox_->flush();
        send_grants();
    }

    // A copy that will never be taken; the packet is lost once none is left on the path.
    void copy_lost(std::uint64_t uid, bool on_path = true) {
        Packet& p = packets_[uid];
        if (on_path && p.copies > 0) --p.copies;
        if (p.copies == 0 && p.state == Packet::State::OnLink) settle_lost(uid);
    }

    void settle_lost(std::uint64_t uid) {
        Packet& p = packets_[uid];
        p.state = Packet::State::Lost;
        Incarnation& inc = incs_[p.inc];
        inc.lost_to = std::max(inc.lost_to, p.end());
    }

    bool paused_at(std::uint64_t t) const {
        if (t >= clean_at_) return false;
        for (const Pause& p : sc_.pauses) {
            if (t >= start_ + p.at_ns && t < start_ + p.at_ns + p.for_ns) return true;
        }
        return false;
    }

    // How much of [from, to) the host spent paused (pauses may overlap).
    std::uint64_t paused_within(std::uint64_t from, std::uint64_t to) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (const Pause& p : sc_.pauses) {
            const std::uint64_t a = std::max(from, start_ + p.at_ns);
            const std::uint64_t b = std::min({to, start_ + p.at_ns + p.for_ns, clean_at_});
            if (b > a) spans.emplace_back(a, b);
        }
        std::sort(spans.begin(), spans.end());
        std::uint64_t total = 0, covered = from;
        for (const auto& [a, b] : spans) {
            if (b <= covered) continue;
            total += b - std::max(a, covered);
            covered = b;
        }
        return total;
    }

    // The host's poll (MeshNode::poll_shard_now), then what the flusher task would send.
    void poll() {
        const std::uint64_t next = sc_.poll_every_ns + (sc_.poll_jitter_ns == 0 ? 0 : chance_.below(sc_.poll_jitter_ns));
        clock_.after(next, [this] { poll(); });
        if (paused_at(clock_.now())) return;
        std::vector<StoredEvent> got;
        (void)queue_.take(sc_.poll_limit, got);
        for (const StoredEvent& e : got) {
            const std::uint64_t uid = e.raw.size() >= 8 ? transport::get_u64(e.raw.data()) : 0;
            if (uid < packets_.size()) ++packets_[uid].events_taken;
        }
        out_.events_taken += got.size();
        // What was taken whole, in the order it was queued; probes go as a poll reaches them.
        const bool had = data_waiting_ > 0;
        while (!mirror_.empty()) {
            Packet& p = packets_[mirror_.front()];
            if (p.events_taken < p.events) break;
            taken(mirror_.front());
            mirror_.pop_front();
        }
        if (had && data_waiting_ == 0) drained_at_ = clock_.now();
        send_grants();
        if (!outbox_->empty() && !flush_due_) {
            flush_due_ = true;
            clock_.after(kFlushDelay, [this] {
                flush_due_ = false;
                (void)outbox_->flush();
                send_grants();
            });
        }
    }

    void send_grants() {
        for (const WindowGrant& g : outgoing_) (void)grants_.send(GrantDatagram{grant_counter_++, g, probe_taken_});
        if (!outgoing_.empty()) probe_taken_ = false;
        outgoing_.clear();
    }

    void taken(std::uint64_t uid) {
        Packet& p = packets_[uid];
        p.state = Packet::State::Taken;
        Incarnation& inc = incs_[p.inc];
        inc.waiting -= p.bytes;
        if (p.events == 0) --inc.probes_waiting;
        if (p.events > 0) {
            --data_waiting_;
            if (--inc.data_waiting == 0) inc.drained_at = clock_.now();
        }
        inc.taken_to = std::max(inc.taken_to, p.end());
        if (p.events == 0) probe_taken_ = true;
        trace("taken {}", uid);
    }

    // ---- the checks ----

    void violate(Rule r, std::string what) {
        if (out_.broke(r)) return;
        out_.violations.push_back(Violation{r, since_start(), std::move(what)});
        trace("VIOLATION {} ({}): {}", name(check_of(r)), name(r), out_.violations.back().what);
    }

    void check() {
        for (std::size_t i = 0; i < incs_.size(); ++i) {
            Incarnation& inc = incs_[i];
            const transport::CreditBooks& books = inc.stream->send.books();
            const std::uint64_t mark = books.mark();
            const std::uint64_t charged = books.charged();
            // The books themselves: the mark only moves on, never past the charge, and no more than
            // the window plus the probes past the mark is in flight.
            if (mark < inc.mark || mark > charged) {
                violate(Rule::MarkMoves,
                        fmt::format("incarnation {}: mark {} (was {}), charged {}", i, mark, inc.mark, charged));
            }
            const auto probes_past = static_cast<std::uint64_t>(
                inc.probes.end() - std::lower_bound(inc.probes.begin(), inc.probes.end(), mark));
            const std::uint64_t in_flight = books.in_flight();
            if (in_flight > sc_.window + transport::PROBE_BYTES * probes_past) {
                violate(Rule::InFlight, fmt::format("incarnation {}: {} bytes in flight, window {} and {} probes past "
                                                    "the mark {}",
                                                    i, in_flight, sc_.window, probes_past, mark));
            }
            if (mark != inc.mark) {
                inc.mark = mark;
                if (i + 1 == incs_.size()) progress_ = clock_.now();
            }
            // Bound: what waits at the receiver.
            const auto over = static_cast<std::int64_t>(inc.waiting) - static_cast<std::int64_t>(sc_.window);
            out_.most_over_window = std::max(out_.most_over_window, over);
            const std::uint64_t bound = sc_.window + transport::PROBE_BYTES * inc.probes_waiting;
            if (inc.waiting > bound) {
                std::uint64_t overtaken = 0;
                for (const std::uint64_t uid : mirror_) {
                    const Packet& p = packets_[uid];
                    if (p.inc == i && p.at < inc.taken_to) overtaken += p.bytes;
                }
                if (inc.waiting - overtaken > bound) {
                    violate(Rule::Waiting, fmt::format("incarnation {}: {} bytes waiting ({} overtaken), bound {} "
                                                       "(window {}, {} probes waiting); charged {}, mark {}",
                                                       i, inc.waiting, overtaken, bound, sc_.window,
                                                       inc.probes_waiting, books.charged(), mark));
                }
            }
            // No false loss: the mark is never past the furthest packet taken, so everything below
            // it was taken, lost, or overtaken (charged before a packet taken, and on its way).
            if (mark > inc.taken_to) {
                out_.most_ahead = std::max(out_.most_ahead, mark - inc.taken_to);
                violate(Rule::PastTaken, fmt::format("incarnation {}: mark {} past the furthest packet taken, "
                                                     "which ends at {}; charged {}",
                                                     i, mark, inc.taken_to, books.charged()));
            }
        }
        // Liveness: only while the credit left is short of the packet that was refused (a thread
        // that sees credit back takes it at once).
        if (held_since_ && open_ && current().stream->send.credit() < held_bytes_) {
            const std::uint64_t now = clock_.now();
            const transport::SendCredit& send = current().stream->send;
            // Once the path and the host have been free of faults for a while, held up only while
            // the stream waits for a slow host: not with nothing of it waiting there.
            const std::uint64_t settled = clean_at_ + kSettle;
            if (clean_ && now > settled && data_waiting_ == 0) {
                const std::uint64_t from = std::max({*held_since_, settled, drained_at_});
                if (now - from > kCleanHold) {
                    violate(Rule::CleanHold,
                            fmt::format("held up for credit {:.3f} s on a clean path, with no data waiting for the "
                                        "polling host; credit {}, charged {}, mark {}",
                                        static_cast<double>(now - from) / 1e9, send.credit(), send.books().charged(),
                                        current().mark));
                }
            }
            // Nor a window held up while none of its data waits at the host and none of its packets is
            // lost without a grant past it: it waits for nothing but its grants.
            const Incarnation& inc = current();
            const std::uint64_t window_settled = inc.opened_at >= clean_at_ ? inc.opened_at : settled;
            if (clean_ && now > window_settled && inc.data_waiting == 0 && inc.lost_to <= inc.mark) {
                const std::uint64_t from = std::max({*held_since_, window_settled, inc.drained_at});
                if (now - from >= kCleanHold) {
                    violate(Rule::WindowHold,
                            fmt::format("incarnation {} held up for credit {:.3f} s on a clean path with none of its "
                                        "data waiting for the polling host or lost; credit {}, charged {}, mark {}",
                                        incs_.size() - 1, static_cast<double>(now - from) / 1e9, send.credit(),
                                        send.books().charged(), inc.mark));
                }
            }
            if (now - progress_ > kProbeGap) {
                violate(Rule::ProbeGap, fmt::format("held up for credit {:.3f} s with neither a probe nor a move of "
                                                    "the mark; credit {}",
                                                    static_cast<double>(now - progress_) / 1e9, send.credit()));
            }
            if (!send.probe_due_in_ns(now)) {
                violate(Rule::ProbeDue, fmt::format("held up for credit with no probe due; credit {}", send.credit()));
            }
        }
    }

    struct Thread {
        bool waiting = false;
        bool idle = false;
        std::uint64_t backoff = kFirstBackoff;
        std::uint64_t seen = 0;
        std::uint64_t token = 0;
    };

    const Scenario& sc_;
    const RunOptions opt_;
    Rng rng_;
    Rng chance_{0};
    Scheduler clock_;
    std::uint64_t start_ = 0;
    Outcome out_;

    std::shared_ptr<transport::KivSession> tx_session_;
    std::shared_ptr<transport::KivSession> rx_session_;
    std::shared_ptr<InboundBudget> budget_;
    std::shared_ptr<PathSink> sink_;
    std::shared_ptr<GrantOutbox> outbox_;
    InboundQueue queue_;
    transport::ReplayWindow rx_replay_;
    transport::ReplayWindow tx_replay_;
    Link<DataDatagram> data_;
    Link<GrantDatagram> grants_;

    std::vector<Incarnation> incs_;
    enum class End { Open, Closed, Evicted } end_ = End::Closed;
    bool open_ = false;  // end_ == Open
    std::vector<Thread> threads_;
    std::uint64_t backlog_ = 0;
    std::optional<std::uint64_t> held_since_;
 std::uint32_t held_bytes_ = 0;               // the packet refused
    std::uint64_t progress_ = 0;                // while held up: the latest probe or move of the mark
    bool probe_taken_ = false;  // by the host, since the last grants left
    std::vector<WindowGrant> outgoing_;
    bool clean_ = false;        // the faults have stopped
    std::uint64_t clean_at_ = 0;
    std::vector<Packet> packets_;
    std::deque<std::uint64_t> mirror_;  // the receiver's queue, by packet
    std::size_t data_waiting_ = 0;      // packets with events in it
    std::uint64_t drained_at_ = 0;      // when the host last took the last of them
    bool flush_due_ = false;
    std::uint64_t data_counter_ = 0;
    std::uint64_t grant_counter_ = 0;
};

void PathSink::flush() noexcept { w_.flushed(pending_); }

}  // namespace

const char* name(Check c) noexcept {
    switch (c) {
        case Check::Bound: return "bound";
        case Check::NoFalseLoss: return "no false loss";
        case Check::Liveness: return "liveness";
    }
    return "?";
}

const char* name(Rule r) noexcept {
    switch (r) {
        case Rule::MarkMoves: return "mark moves";
        case Rule::InFlight: return "in flight";
        case Rule::Waiting: return "waiting";
        case Rule::PastTaken: return "past taken";
        case Rule::ProbeDue: return "probe due";
        case Rule::ProbeGap: return "probe gap";
        case Rule::CleanHold: return "clean hold";
        case Rule::WindowHold: return "window hold";
    }
    return "?";
}

Check check_of(Rule r) noexcept {
    switch (r) {
        case Rule::MarkMoves:
        case Rule::InFlight:
        case Rule::Waiting: return Check::Bound;
        case Rule::PastTaken: return Check::NoFalseLoss;
        default: return Check::Liveness;
    }
}

bool Outcome::broke(Rule r) const noexcept {
    return std::any_of(violations.begin(), violations.end(), [&](const Violation& v) { return v.rule == r; });
}

std::string Outcome::summary() const {
    std::string s = fmt::format("{} packets ({} probes), {} events taken, {} grants; most over the window {} B, "
                                "mark ahead {} B, longest hold {:.3f} s",
                                packets_sent, probes_sent, events_taken, grants_applied, most_over_window, most_ahead,
                                static_cast<double>(longest_hold_ns) / 1e9);
    for (const Violation& v : violations) {
        s += fmt::format("\n  {} ({}) at {:.3f} s: {}", name(v.check()), name(v.rule),
                         static_cast<double>(v.at_ns) / 1e9, v.what);
    }
    return s;
}

Outcome run(const Scenario& scenario, const RunOptions& options) {
    World w(scenario, options);
    return w.run();
}

std::string replay_command(std::uint64_t seed) {
    return fmt::format("KIV_CREDIT_SIM_SEEDS={} KIV_CREDIT_SIM_TRACE=1 build/tests/test_mesh "
                       "--gtest_filter='CreditSim.Seeds'",
                       seed);
}

}  // namespace kiv::mesh::sim
