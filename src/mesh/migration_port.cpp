#include "mesh/migration_port.hpp"

#include <fmt/format.h>

#include <deque>
#include <limits>
#include <map>

#include "mesh/control.hpp"
#include "mesh/migration_envelope.hpp"
#include "mesh/migration_refusal.hpp"
#include "mesh/stream.hpp"
#include "mesh/window_grant.hpp"
#include "runtime/keep_going.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "transport/packet.hpp"
#include "transport/send_loss.hpp"
#include "transport/session.hpp"
#include "transport/socket.hpp"
#include "util/clock.hpp"

namespace kiv::mesh {
namespace {

// How long a draining task waits for more before it ends.
constexpr std::chrono::milliseconds kDrainLinger{20};

std::uint64_t nanos(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()) * 1'000'000; }

std::optional<std::uint64_t> daemon_of(std::span<const std::uint8_t> message) {
    const auto prefix = read_migration_prefix(message);
    if (!prefix) return std::nullopt;
    return prefix->daemon_origin;
}

// The daemon of a MigrationFailed; none for every other message.
std::optional<std::uint64_t> failed_daemon(std::span<const std::uint8_t> message) {
    const auto prefix = read_migration_prefix(message);
    if (!prefix || !prefix->is(MigrationKind::MigrationFailed)) return std::nullopt;
    return prefix->daemon_origin;
}

// What a packet carrying `message` counts against the window: its payload (the message and its
// 4-byte length) plus the header and tag, as the receiver's grant counts it.
std::uint64_t counted(const Bytes& message) { return message.size() + 4 + kPacketOverhead; }

// A packet charged on a link's window: given back unless it was sent (the send failed, or the task
// ended first).
class Charge {
public:
    Charge() = default;
    Charge(std::shared_ptr<transport::CreditBooks> books, std::uint64_t at, std::uint64_t bytes)
        : books_(std::move(books)), at_(at), bytes_(bytes) {}
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    Charge& operator=(Charge&& o) noexcept {
        settle(false);
        books_ = std::move(o.books_);
        at_ = o.at_;
        bytes_ = o.bytes_;
        return *this;
    }
    ~Charge() { settle(false); }

    // Where the packet names its place.
    transport::CreditPlace place() const noexcept {
        return books_ ? transport::CreditPlace{at_ + bytes_, books_->window_id()} : transport::CreditPlace{};
    }

    void settle(bool sent) noexcept {
        if (!books_) return;
        if (!sent) (void)books_->refund(at_, bytes_);
        books_.reset();
    }

private:
    std::shared_ptr<transport::CreditBooks> books_;
    std::uint64_t at_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace

// Once every reply a packet set off has left (or was dropped), the packet's bytes are granted.
struct MigrationPort::PacketGrant {
    PacketGrant(std::weak_ptr<MigrationPort> p, std::uint64_t from, std::shared_ptr<transport::KivSession> s,
                std::uint64_t i, Taken t)
        : port(std::move(p)), sender(from), session(std::move(s)), index(i), taken(t) {}
    PacketGrant(const PacketGrant&) = delete;
    PacketGrant& operator=(const PacketGrant&) = delete;
    ~PacketGrant() {
        if (auto p = port.lock()) p->grant(sender, session, index, taken);
    }
    std::weak_ptr<MigrationPort> port;
    std::uint64_t sender;
    std::shared_ptr<transport::KivSession> session;
    std::uint64_t index;  // its place among the packets of the session
    Taken taken;
};

struct MigrationPort::Outgoing {
    Bytes message;
    std::shared_ptr<PacketGrant> grant;                          // the inbound packet it answers, if any
    std::optional<rt::OneShotSender<AdapterResult<>>> result;  // a host's send waiting for it
};

// One peer's migration traffic. The counters belong to `session`: a new session starts them
// again on both ends.
struct MigrationPort::Link {
    std::mutex mu;
    std::shared_ptr<transport::KivSession> session;
    std::deque<Outgoing> queue;
    bool draining = false;
    // What was sent, what the peer's grants cover, and what is known lost.
    // Shared with a draining task that settles a packet's charge after its send, unlocked.
    std::shared_ptr<transport::CreditBooks> books = std::make_shared<transport::CreditBooks>();
    bool grants_seen = false;   // the peer paces: it grants what it takes in
    std::uint64_t quiet_since = 0;  // monotonic ns: the last grant that moved the mark, a probe, or when bytes went out with none out
    std::uint64_t last_grant = 0;   // monotonic ns of the last grant that moved the mark
    // Received: packets by arrival, the first whose replies have not all left, those after it
    // that are done, and the bytes counted in order with the report they make (as a stream's:
    // transport/stream_state).
    std::uint64_t arrived = 0;
    std::uint64_t counted = 0;
    std::map<std::uint64_t, Taken> done;
    std::uint64_t taken_in = 0;
    std::uint64_t granted_to = 0;   // the total when the last grant to the peer left
    transport::CreditPlace report;
    rt::Notify granted;
    rt::Notify queued;  // wakes a draining task that waits for more

    // Moves what is queued for the daemon's migration into `out`.
    void take_queued(std::uint64_t daemon_origin, std::vector<Outgoing>& out) {
        std::erase_if(queue, [&](Outgoing& o) {
            if (daemon_of(o.message.span()) != daemon_origin) return false;
            out.push_back(std::move(o));
            return true;
        });
    }
    // Starts the counters again for another session of the peer.
    void use(const std::shared_ptr<transport::KivSession>& s) {
        if (session == s) return;
        books = std::make_shared<transport::CreditBooks>();  // first: out of memory, nothing changed
        session = s;
        arrived = counted = taken_in = granted_to = 0;
        report = {};
        done.clear();
        grants_seen = false;
        last_grant = 0;
    }
};

// The link's `draining`, held by its drain: given back on every way the drain ends that does not
// give it back itself (a drain that could not be started for want of memory, or destroyed with its
// runtime), so that the next enqueue starts another; a flag left set would stop the link for good.
// A parameter of the drain, so it exists, and acts, even when the task never runs.
class MigrationPort::DrainTenure {
public:
    explicit DrainTenure(std::shared_ptr<Link> l) noexcept : l_(std::move(l)) {}
    DrainTenure(DrainTenure&& o) noexcept : l_(std::move(o.l_)) {}
    DrainTenure& operator=(DrainTenure&&) = delete;
    ~DrainTenure() {
        if (!l_) return;
        std::lock_guard lk(l_->mu);
        l_->draining = false;
    }
    // The drain gave the flag back itself, under the link's lock.
    void given_back() noexcept { l_.reset(); }

private:
    std::shared_ptr<Link> l_;
};

void MigrationPort::wire(std::uint64_t node_id, std::shared_ptr<transport::KivSocket> socket,
                         std::shared_ptr<PeerMap> peers, std::shared_ptr<AddrSet> partitioned,
                         std::shared_ptr<rt::LatchedNotify> stop, std::shared_ptr<GivenUpCounters> given_up) {
    node_id_ = node_id;
    socket_ = std::move(socket);
    peers_ = std::move(peers);
    partitioned_ = std::move(partitioned);
    given_up_ = std::move(given_up);
    stop_ = std::move(stop);
}

void MigrationPort::stop() {
    std::lock_guard lk(mu_);
    // notify_one stores a permit: a task between its stop check and its wait still wakes.
    for (auto& [peer, l] : links_) {
        l->queued.notify_one();
        l->granted.notify_one();
    }
}

std::shared_ptr<MigrationPort::Link> MigrationPort::link(std::uint64_t peer) {
    std::lock_guard lk(mu_);
    if (const auto it = links_.find(peer); it != links_.end()) return it->second;
    // Made before it is entered: out of memory, the map is left as it was, never with an empty link.
    auto fresh = std::make_shared<Link>();
    links_.emplace(peer, fresh);
    return fresh;
}

std::shared_ptr<MigrationPort::Link> MigrationPort::find_link(std::uint64_t peer) const {
    std::lock_guard lk(mu_);
    auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second;
}

void MigrationPort::on_packet(const transport::EventList& events, std::uint64_t sender,
                              const std::shared_ptr<transport::KivSession>& session, std::uint32_t payload_len,
                              transport::CreditPlace place) {
    std::shared_ptr<PacketGrant> grant;
    if (sender != 0) {
        auto l = link(sender);
        std::uint64_t index = 0;
        {
            std::lock_guard lk(l->mu);
            l->use(session);
            index = l->arrived++;
        }
        grant = std::make_shared<PacketGrant>(
            weak_from_this(), sender, session, index,
            Taken{std::uint64_t{payload_len} + kPacketOverhead, place, events.size() == 0});
    }
    const auto handler = handler_.load();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto message = events.view(i);
        if (!handler) {
            if (const auto origin = refusable_migration_origin(message)) {
                enqueue(sender, Outgoing{Bytes::copy_from(encode_migration_unsupported(*origin)), grant, std::nullopt});
            }
            continue;
        }
        // A peer that reports a migration failed wants nothing more of it.
        if (!handle(*handler, message, sender, grant)) continue;
        if (const auto failed = failed_daemon(message)) forget_queued(sender, *failed);
    }
}

bool MigrationPort::handle(MigrationHandler& handler, std::span<const std::uint8_t> message, std::uint64_t sender,
                           const std::shared_ptr<PacketGrant>& grant) {
    auto replies = handler.handle_message(message, sender);
    if (!replies) return false;
    route(std::move(*replies), handler, grant);
    return true;
}

// The replies as a first-in first-out queue: those to this node go straight back into the
// handler (at most kMaxSelfReplies of them, against loops), the others are queued for their peer.
void MigrationPort::route(std::vector<MigrationReply> replies, MigrationHandler& handler,
                          const std::shared_ptr<PacketGrant>& grant) {
    std::deque<MigrationReply> queue(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
    std::size_t to_self = 0;
    while (!queue.empty()) {
        MigrationReply reply = std::move(queue.front());
        queue.pop_front();
        if (reply.destination != node_id_) {
            enqueue(reply.destination, Outgoing{std::move(reply.message), grant, std::nullopt});
            continue;
        }
        if (++to_self > kMaxSelfReplies) continue;
        if (auto more = handler.handle_message(reply.message.span(), node_id_)) {
            for (auto& r : *more) queue.push_back(std::move(r));
        }
    }
}

void MigrationPort::enqueue(std::uint64_t destination, Outgoing item) {
    // Nothing for nodes that are not peers (as a reply may name any node).
    if (!peers_->contains(destination)) {
        if (item.result) item.result->send(std::unexpected(AdapterError::connection("unknown peer")));
        return;
    }
    std::vector<Outgoing> dropped;  // let go after the lock: a grant may need this very link
    auto runtime = rt::Runtime::current();
    auto l = link(destination);
    bool start = false;
    {
        std::lock_guard lk(l->mu);
        // What was queued for a migration this node now declares failed is of no use to the peer.
        if (const auto failed = failed_daemon(item.message.span())) l->take_queued(*failed, dropped);
        if (!runtime) {
            dropped.push_back(std::move(item));
        } else {
            l->queue.push_back(std::move(item));
            start = !std::exchange(l->draining, true);
        }
    }
    // Spawned unlocked: the task may start on this thread at once.
    if (!start) {
        l->queued.notify_one();
        return;
    }
    try {
        runtime->try_spawn(drain(shared_from_this(), destination, l, DrainTenure(l)));
    } catch (...) {
        // No drain could be started (no memory); `draining` went back with its tenure. What is
        // queued would wait for the next message, maybe for ever: unless another drain has started
        // meanwhile, its senders are told now that it went unsent.
        std::deque<Outgoing> unsent;
        {
            std::lock_guard lk(l->mu);
            if (!l->draining) unsent.swap(l->queue);
        }
        for (auto& o : unsent) {
            if (!o.result) continue;
            try {
                o.result->send(std::unexpected(AdapterError::transient("send failed: out of memory")));
            } catch (...) {
                // Its sender then hears that the message was dropped unsent.
            }
        }
    }
}

void MigrationPort::forget_queued(std::uint64_t peer, std::uint64_t daemon_origin) {
    auto l = find_link(peer);
    if (!l) return;
    std::vector<Outgoing> dropped;  // let go after the lock
    std::lock_guard lk(l->mu);
    l->take_queued(daemon_origin, dropped);
}

rt::Task<void> MigrationPort::drain(std::shared_ptr<MigrationPort> self, std::uint64_t destination,
                                    std::shared_ptr<Link> l, DrainTenure tenure) {
    co_await rt::keep_going([&] { return drain_until_idle(*self, destination, l, tenure); },
                            CountLoopRound{self->given_up_.get()});
}

// The drain's loop, as one round of keep_going: after a throw it starts over. The message it was
// about to send is still queued then, unless the throw came while it was being sent: its sender
// is then told it went unsent, as when the node stops.
rt::Task<bool> MigrationPort::drain_until_idle(MigrationPort& self, std::uint64_t destination,
                                               const std::shared_ptr<Link>& l, DrainTenure& tenure) {
    bool lingered = false;  // the queue stayed empty for kDrainLinger
    for (;;) {
        // Taken out under the lock, finished after it: finishing may run a grant on this link or
        // resume a host's send.
        std::vector<Outgoing> dropped;
        std::optional<Outgoing> item;
        std::optional<AdapterResult<>> outcome;  // set here when the item is not to be sent
        Bytes packet;
        SocketAddr to;
        std::uint64_t wait_ns = 0;
        bool stop = false, idle = false, probe = false;
        Charge charge;
        {
            std::lock_guard lk(l->mu);
            if (self.stop_->is_fired() || (l->queue.empty() && lingered)) {
                for (auto& o : l->queue) dropped.push_back(std::move(o));
                l->queue.clear();
                l->draining = false;
                tenure.given_back();
                stop = true;
            } else if (l->queue.empty()) {
                idle = true;
            } else if (auto peer = self.peers_->get(destination); !peer || !peer->session) {
                outcome = std::unexpected(AdapterError::connection("unknown peer"));
            } else if (self.partitioned_->contains(peer->addr)) {
                outcome = AdapterResult<>{};
            } else {
                l->use(peer->session);
                const std::uint64_t now = clock::mono_ns();
                const std::uint64_t out = l->books->in_flight();
                if (out > 0 && out + counted(l->queue.front().message) > kMigrationWindow) {
                    const std::uint64_t limit = nanos(l->grants_seen ? kMigrationLossTimeout : kUngrantedPace);
                    const std::uint64_t quiet = now > l->quiet_since ? now - l->quiet_since : 0;
                    if (quiet < limit) {
                        wait_ns = limit - quiet;
                    } else if (l->grants_seen) {
                        // Held up or lost: the grant a probe earns covers everything charged before it.
                        charge = Charge(l->books, l->books->charge_probe(), transport::PROBE_BYTES);
                        packet = build_control_probe(*peer->session, kSubprotocolMigration, charge.place());
                        to = peer->addr;
                        probe = true;
                        l->quiet_since = now;
                    } else {
                        // A peer that does not grant: the next window goes at the fixed pace.
                        l->books->write_off();
                        l->quiet_since = now;
                        continue;
                    }
                } else {
                    if (out == 0) l->quiet_since = now;
                    // Within the window checked above; the books only count it.
                    const std::uint64_t bytes = counted(l->queue.front().message);
                    if (const auto at = l->books->try_charge(bytes, std::numeric_limits<std::uint64_t>::max())) {
                        charge = Charge(l->books, *at, bytes);
                    }
                    packet = build_control_packet(*peer->session, kSubprotocolMigration, l->queue.front().message,
                                                  charge.place());
                    to = peer->addr;
                }
            }
            if (!stop && !idle && !probe && wait_ns == 0) {
                item = std::move(l->queue.front());
                l->queue.pop_front();
            }
        }
        if (stop) co_return false;
        if (idle) {
            // A chunk relayed is usually followed by the next: stay a moment rather than start
            // a task for each.
            lingered = !co_await l->queued.notified_for(kDrainLinger);
            continue;
        }
        lingered = false;
        if (wait_ns > 0) {
            // A stop is seen at the top of the loop, at most a loss time-out later.
            (void)co_await l->granted.notified_for(std::chrono::nanoseconds(wait_ns));
            continue;
        }
        if (probe) {
            charge.settle((co_await self.socket_->send_to(packet.span(), to)).has_value());  // a lost probe is probed again
            continue;
        }
        if (!outcome) {
            auto sent = co_await self.socket_->send_to(packet.span(), to);
            charge.settle(sent.has_value());
            if (sent) {
                outcome = AdapterResult<>{};
            } else {
                outcome = std::unexpected(AdapterError::connection(fmt::format("send failed: {}", sent.error().display())));
            }
        }
        if (item->result) item->result->send(std::move(*outcome));
    }
}

void MigrationPort::grant(std::uint64_t sender, const std::shared_ptr<transport::KivSession>& session,
                          std::uint64_t index, Taken taken) {
    // A grant is for the session the packet came on, and only while it is the peer's.
    auto peer = peers_ ? peers_->get(sender) : std::nullopt;
    if (!peer || peer->session != session) return;
    auto l = link(sender);
    std::optional<WindowGrant> due;
    {
        std::lock_guard lk(l->mu);
        if (l->session != session) return;  // numbered under another session
        l->done.emplace(index, taken);
        // Counted in arrival order: a grant then never covers a packet while one that came before
        // it is still being handed on.
        bool probe = false;
        for (auto it = l->done.begin(); it != l->done.end() && it->first == l->counted; it = l->done.erase(it)) {
            ++l->counted;
            const Taken& t = it->second;
            l->taken_in += t.bytes;
            probe = probe || t.probe;
            l->report = transport::after_taking(l->report, t.place);
        }
        // A probe's sender is held up; otherwise one grant per quarter window: what stays ungranted
        // never keeps the sender from a full packet, and grants cost a packet each.
        if (l->taken_in > l->granted_to && (probe || l->taken_in - l->granted_to >= kMigrationGrantStep)) {
            l->granted_to = l->taken_in;
            due = l->report.window_id != 0 ? WindowGrant{kMigrationStreamId, l->report.charged_to, l->report.window_id}
                                           : WindowGrant{kMigrationStreamId, l->taken_in, 0};
        }
    }
    if (due) send_window_grant(socket_, *partitioned_, session, peer->addr, *due);
}

void MigrationPort::on_grant(std::uint64_t sender, const transport::KivSession& session, const WindowGrant& grant) {
    auto l = find_link(sender);
    if (!l) return;
    std::lock_guard lk(l->mu);
    if (!l->session || l->session.get() != &session) return;
    l->grants_seen = true;
    if (!l->books->on_grant(grant.taken_to, grant.window_id)) return;
    l->quiet_since = l->last_grant = clock::mono_ns();
    l->granted.notify_one();
}

std::optional<bool> MigrationPort::deliver_locally(std::span<const std::uint8_t> message) {
    const auto handler = handler_.load();
    if (!handler) return std::nullopt;
    return handle(*handler, message, node_id_, nullptr);
}

rt::Task<AdapterResult<>> MigrationPort::send(std::uint64_t destination, Bytes message) {
    auto peer = peers_->get(destination);
    if (!peer || !peer->session) co_return std::unexpected(AdapterError::connection("unknown peer"));
    auto [tx, rx] = rt::make_oneshot<AdapterResult<>>();
    enqueue(destination, Outgoing{std::move(message), nullptr, std::move(tx)});
    auto result = co_await rx.recv();
    // Dropped unsent: the node stopped.
    if (!result) co_return std::unexpected(AdapterError::connection("send failed: node shut down"));
    co_return std::move(*result);
}

std::uint64_t MigrationPort::in_flight(std::uint64_t peer) const {
    auto l = find_link(peer);
    if (!l) return 0;
    std::lock_guard lk(l->mu);
    return l->books->in_flight();
}

bool MigrationPort::moving(std::uint64_t peer, std::uint64_t now_ns) const {
    auto l = find_link(peer);
    if (!l) return false;
    std::lock_guard lk(l->mu);
    if (l->queue.empty() && l->books->in_flight() == 0) return false;
    if (!l->grants_seen) return !l->queue.empty();
    return l->last_grant != 0 && now_ns - l->last_grant < nanos(kMigrationMovingFor);
}

void MigrationPort::expire() {
    const std::uint64_t now_ns = clock::mono_ns();
    if (const auto handler = handler_.load()) {
        auto failed = handler->expire(now_ns, [&](std::uint64_t peer) { return moving(peer, now_ns); });
        route(std::move(failed), *handler, nullptr);
    }
    // Peers that are gone take their traffic state with them.
    std::vector<std::shared_ptr<Link>> gone;
    std::lock_guard lk(mu_);
    std::erase_if(links_, [&](auto& entry) {
        if (peers_->contains(entry.first)) return false;
        std::lock_guard link_lock(entry.second->mu);
        if (entry.second->draining) return false;
        gone.push_back(entry.second);
        return true;
    });
}

}  // namespace kiv::mesh
