#include "adapter/kiv/kiv_adapter.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator (its operator new/delete pair) once frames
// are inlined into each other, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <deque>
#include <iterator>
#include <unordered_map>

#include "adapter/kiv/receiver_task.hpp"
#include "runtime/keep_going.hpp"
#include "runtime/time.hpp"
#include "transport/batched_receiver.hpp"
#include "transport/builder.hpp"
#include "transport/handshake.hpp"
#include "util/clock.hpp"
#include "util/pooled_bytes.hpp"
#include "util/sharded_map.hpp"

namespace kiv::transport {

namespace {

std::size_t decimal_digits(std::uint64_t v) noexcept {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// "seq:i", written straight into the string (short ids fit its inline storage).
std::string id_text(std::uint64_t seq, std::size_t i) {
    const std::size_t len = decimal_digits(seq) + 1 + decimal_digits(i);
    std::string s;
    s.resize_and_overwrite(len, [&](char* p, std::size_t n) noexcept {
        char* colon = std::to_chars(p, p + n, seq).ptr;
        *colon = ':';
        std::to_chars(colon + 1, p + n, i);
        return n;
    });
    return s;
}

// One accepted packet's events in a shard's queue. They become stored events only when a poll
// takes them, each built once, straight into the poll's answer.
struct InboundPacket {
    EventList events;
    std::uint64_t seq = 0;
    std::size_t next = 0;  // the events before it have been taken

    void take(std::size_t n, std::uint16_t shard, std::vector<StoredEvent>& out) {
        for (const std::size_t end = next + n; next < end; ++next) {
            out.emplace_back(id_text(seq, next), events[next], seq, shard);
        }
    }
};

// One shard's inbound events: given-back events first, then the packets in arrival order.
struct ShardQueue {
    std::mutex mu;
    std::deque<StoredEvent> returned;
    std::deque<InboundPacket> packets;
    std::size_t waiting = 0;  // events in `packets` not yet taken
};

}  // namespace

// The inbound queues, one per shard, made by the first event for that shard. They outlive a
// shutdown: what is queued can still be polled.
struct KivAdapter::Inbound {
    ShardedMap<std::uint16_t, std::shared_ptr<ShardQueue>> queues;

    std::shared_ptr<ShardQueue> queue(std::uint16_t shard) {
        return queues.with_or_emplace(
            shard, [](const std::shared_ptr<ShardQueue>& q) { return q; },
            [] { return std::make_tuple(std::make_shared<ShardQueue>()); });
    }
};

// What the tasks of one init share; a later init after shutdown makes a fresh one.
struct KivAdapter::Run {
    std::atomic<bool> shutdown{false};
    rt::LatchedNotify stopped;  // fired once; a task that starts waiting later still sees it
    std::shared_ptr<const BatchedPacketReceiver::State> receiver;  // the receive thread's counters
};

namespace {

// An opened payload shorter than this (half a receive buffer) is copied out, so that a small
// packet's events do not keep a whole receive buffer alive until they are polled.
constexpr std::size_t kCopySmallerThan = MAX_PACKET_SIZE / 2;

// The receive thread's queue of each shard it has delivered to, so the map is searched once.
using ShardQueues = std::unordered_map<std::uint16_t, std::shared_ptr<ShardQueue>>;

// One received datagram, start to end; every refusal is a counted drop.
void handle_datagram(const Datagram& dg, KivSession& session, KivAdapter::Inbound& inbound, std::uint16_t num_shards,
                     KivDropCounters& drops, ShardQueues& queues) {
    auto pkt = ParsedPacket::parse(dg.bytes, dg.from);
    if (!pkt) {
        drops.parse.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const PacketHeader& h = pkt->header;
    if (!h.is_handshake() && !h.is_heartbeat() && !pkt->payload_len_consistent()) {
        drops.length.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (h.is_handshake()) {
        drops.handshake.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (h.session_id() != session.session_id()) {
        drops.session.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (h.is_heartbeat()) {
        if (!(dg.from == session.peer_addr()) || !session.verify_and_touch_heartbeat(*pkt)) {
            drops.heartbeat.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    PacketCipher& rx = session.rx_cipher();
    const std::uint64_t ctr = h.packet_counter();
    if (!rx.check_rx_counter(ctr)) {
        drops.replay.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The receive thread hands each datagram over in a buffer of its own (a fresh one takes its
    // place), so the payload can be opened where it lies: no second buffer per packet.
    const std::span<std::uint8_t> sealed(const_cast<std::uint8_t*>(pkt->payload.data()), pkt->payload.size());
    auto opened = rx.decrypt_in_place(ctr, associated_data(h), sealed);
    if (!opened) {
        drops.authentication.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!rx.update_rx_counter(ctr)) {
        drops.replay.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const Bytes plain = *opened < kCopySmallerThan ? copy_pooled(sealed.data(), *opened) : pkt->payload.slice(0, *opened);
    EventList events = EventFrame::read_events(plain, h.event_count());
    const std::uint64_t stream_id = h.stream_id();
    const std::uint64_t seq = h.sequence();
    const auto shard = static_cast<std::uint16_t>(num_shards == 0 ? 0 : stream_id % num_shards);
    const bool accepted = session.get_or_create_stream(stream_id, [&](StreamState& st) {
        const bool ok = st.with_reliability(seq);
        st.update_rx_seq(seq);
        return ok;
    });
    if (accepted) {
        if (!events.empty()) {
            auto& q = queues[shard];
            if (!q) q = inbound.queue(shard);
            std::lock_guard lk(q->mu);
            q->waiting += events.size();
            q->packets.push_back(InboundPacket{std::move(events), seq});
        }
    } else {
        drops.reliability.fetch_add(1, std::memory_order_relaxed);
    }
    session.touch_at(KivAdapter::current_timestamp());
}

// One heartbeat and the wait for the next; false once shutdown has begun or the session ended.
rt::Task<bool> heartbeat_round(KivSession& session, KivSocket& socket, const KivAdapter::Run& run,
                               std::chrono::nanoseconds interval) {
    if (run.shutdown.load() || !session.active()) co_return false;
    Bytes hb = session.build_heartbeat();
    (void)co_await socket.send_to(hb.span(), session.peer_addr());
    co_await rt::sleep(interval);
    co_return true;
}

// A heartbeat that could not be made or sent is skipped, not the end of them: the peer would take
// the silence for our death.
rt::Task<void> heartbeat_loop(std::shared_ptr<KivSession> session, std::shared_ptr<KivSocket> socket,
                              std::shared_ptr<KivAdapter::Run> run, std::chrono::nanoseconds interval,
                              std::shared_ptr<KivLoopCounters> loops) {
    co_await rt::keep_going([&] { return heartbeat_round(*session, *socket, *run, interval); },
                            KivLoopCounters::counting(loops));
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

std::expected<std::unique_ptr<KivAdapter>, AdapterError> KivAdapter::create(KivAdapterConfig config) {
    if (auto bad = config.first_violation()) return std::unexpected(AdapterError::fatal("invalid config: " + *bad));
    return std::unique_ptr<KivAdapter>(new KivAdapter(std::move(config)));
}

KivAdapter::KivAdapter(KivAdapterConfig config)
    : config_(std::move(config)),
      inbound_(std::make_shared<Inbound>()),
      drops_(std::make_shared<KivDropCounters>()),
      loops_(std::make_shared<KivLoopCounters>()) {}

KivAdapter::~KivAdapter() {
    // Released without shutdown (a bus that failed after init): stop the tasks all the same, so
    // nothing keeps sending heartbeats for an adapter nobody holds.
    stop_run();
    std::lock_guard lk(tasks_mu_);
    for (auto& t : tasks_) t.abort();
}

void KivAdapter::stop_run() noexcept {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lk(mu_);
        run = run_;
    }
    if (!run) return;
    run->shutdown.store(true);
    run->stopped.fire();
}

std::shared_ptr<KivSession> KivAdapter::session() const {
    std::lock_guard lk(mu_);
    return session_;
}

std::shared_ptr<KivSocket> KivAdapter::socket() const {
    std::lock_guard lk(mu_);
    return socket_;
}

std::uint64_t KivAdapter::datagrams_given_up() const {
    std::lock_guard lk(mu_);
    return run_ && run_->receiver ? run_->receiver->given_up.load(std::memory_order_relaxed) : 0;
}

// ---- init -----------------------------------------------------------------------------

rt::Task<AdapterResult<>> KivAdapter::init() {
    if (initialized_.load(std::memory_order_acquire)) co_return AdapterResult<>{};

    auto made = co_await KivSocket::with_config(
        SocketConfig{config_.bind_addr, config_.recv_buffer(), config_.send_buffer()});
    if (!made) co_return std::unexpected(AdapterError::connection("socket creation failed: " + made.error().display()));
    std::shared_ptr<KivSocket> socket = std::move(*made);
    {
        std::lock_guard lk(mu_);
        socket_ = socket;
    }

    auto hs = co_await handshake(socket);
    if (!hs) co_return std::unexpected(std::move(hs.error()));

    auto session = KivSession::create(std::move(hs->keys), hs->peer, config_.packet_pool_size,
                                      config_.reliable_streams());
    {
        std::lock_guard lk(mu_);
        session_ = session;
    }
    {
        std::unique_lock lk(health_mu_);
        health_session_ = session;
    }

    auto run = std::make_shared<Run>();
    // Each datagram is handled on the receive thread as it is read, in order: handing it to a task
    // would cost a wake-up in the runtime per read, which under load delays a burst by far more
    // than opening it does. Nothing is handled once shutdown has begun.
    auto receiver = BatchedPacketReceiver::create(
        socket, [session, inbound = inbound_, drops = drops_, run, num_shards = config_.num_shards,
                 queues = ShardQueues{}](Datagram& dg) mutable {
            if (run->shutdown.load()) return;
            handle_datagram(dg, *session, *inbound, num_shards, *drops, queues);
        });
    if (!receiver) {
        co_return std::unexpected(
            AdapterError::fatal("failed to start the receive thread: " + receiver.error().display()));
    }
    run->receiver = (*receiver)->counters();
    {
        std::lock_guard lk(mu_);
        run_ = run;
    }
    const rt::Executor ex = co_await rt::current_executor();
    {
        std::lock_guard lk(tasks_mu_);
        tasks_.push_back(rt::Runtime::spawn_on(ex, hold_receiver(std::move(*receiver), session, loops_)));
        tasks_.push_back(
            rt::Runtime::spawn_on(ex, heartbeat_loop(session, socket, run, config_.heartbeat_interval, loops_)));
    }
    initialized_.store(true, std::memory_order_release);
    co_return AdapterResult<>{};
}

rt::Task<AdapterResult<KivAdapter::Handshaken>> KivAdapter::handshake(const std::shared_ptr<KivSocket>& socket) {
    const std::size_t attempts = std::max<std::size_t>(config_.handshake_retries, 1);
    for (std::size_t n = 1;; ++n) {
        // A message that fails to read is skipped, but if nothing better arrives before the
        // attempt runs out, its error is the attempt's answer.
        auto read_error = std::make_shared<std::optional<std::string>>();
        auto attempt = config_.role == KivRole::Initiator ? initiator_attempt(socket, read_error)
                                                          : responder_attempt(socket, read_error);
        auto r = co_await rt::timeout(config_.handshake_timeout, std::move(attempt));
        AdapterResult<Handshaken> result =
            r ? std::move(*r)
              : std::unexpected(read_error->has_value() ? AdapterError::connection(**read_error)
                                                        : AdapterError::connection("handshake timeout"));
        if (result || n >= attempts) co_return result;
        co_await rt::sleep(std::chrono::milliseconds(std::min<std::size_t>(n * 100, 5000)));
    }
}

rt::Task<AdapterResult<KivAdapter::Handshaken>> KivAdapter::initiator_attempt(
    std::shared_ptr<KivSocket> socket, std::shared_ptr<std::optional<std::string>> read_error) {
    if (!config_.peer_static_pubkey) co_return std::unexpected(AdapterError::fatal("missing peer public key"));
    auto hs = NoiseHandshake::initiator_with_prologue(config_.psk.span(), *config_.peer_static_pubkey, {});
    if (!hs) co_return std::unexpected(AdapterError::fatal("handshake init failed: " + hs.error().display()));
    auto m1 = hs->write_message();
    if (!m1) co_return std::unexpected(AdapterError::connection("write_message failed: " + m1.error().display()));
    PacketBuilder wrapper{Key{}};
    Bytes pkt = wrapper.build_handshake(*m1);
    auto sent = co_await socket->send_to(pkt.span(), config_.peer_addr);
    if (!sent) co_return std::unexpected(AdapterError::connection("send failed: " + sent.error().display()));
    for (;;) {
        auto dg = co_await socket->recv_from();
        if (!dg) co_return std::unexpected(AdapterError::connection("recv failed: " + dg.error().display()));
        if (!(dg->from == config_.peer_addr)) continue;
        auto p = ParsedPacket::parse(dg->bytes, dg->from);
        if (!p || !p->header.is_handshake()) continue;
        NoiseHandshake before = *hs;  // a forged reply must not spoil the state for the real one
        auto r = hs->read_message(p->payload.span());
        if (!r) {
            *read_error = "read_message failed: " + r.error().display();
            *hs = std::move(before);
            continue;
        }
        auto keys = std::move(*hs).into_session_keys();
        if (!keys) co_return std::unexpected(AdapterError::fatal("key extraction failed: " + keys.error().display()));
        co_return Handshaken{std::move(*keys), config_.peer_addr};
    }
}

rt::Task<AdapterResult<KivAdapter::Handshaken>> KivAdapter::responder_attempt(
    std::shared_ptr<KivSocket> socket, std::shared_ptr<std::optional<std::string>> read_error) {
    if (!config_.static_keypair) co_return std::unexpected(AdapterError::fatal("missing static keypair"));
    for (;;) {
        auto dg = co_await socket->recv_from();
        if (!dg) co_return std::unexpected(AdapterError::connection("recv failed: " + dg.error().display()));
        auto p = ParsedPacket::parse(dg->bytes, dg->from);
        if (!p || !p->header.is_handshake()) continue;
        {
            std::lock_guard lk(limiter_mu_);
            if (!limiter_.allow(dg->from)) continue;
        }
        auto hs = NoiseHandshake::responder_with_prologue(*config_.static_keypair, config_.psk.span(), {});
        if (!hs) co_return std::unexpected(AdapterError::fatal("handshake init failed: " + hs.error().display()));
        auto r = hs->read_message(p->payload.span());
        if (!r) {
            *read_error = "read_message failed: " + r.error().display();
            continue;
        }
        auto m2 = hs->write_message();
        if (!m2) co_return std::unexpected(AdapterError::connection("write_message failed: " + m2.error().display()));
        PacketBuilder wrapper{Key{}};
        Bytes pkt = wrapper.build_handshake(*m2);
        auto sent = co_await socket->send_to(pkt.span(), dg->from);
        if (!sent) co_return std::unexpected(AdapterError::connection("send failed: " + sent.error().display()));
        auto keys = std::move(*hs).into_session_keys();
        if (!keys) co_return std::unexpected(AdapterError::fatal("key extraction failed: " + keys.error().display()));
        co_return Handshaken{std::move(*keys), dg->from};
    }
}

// ---- sending --------------------------------------------------------------------------

rt::Task<AdapterResult<>> KivAdapter::on_batch(Batch batch) {
    std::shared_ptr<KivSession> session;
    std::shared_ptr<KivSocket> socket;
    {
        std::lock_guard lk(mu_);
        session = session_;
        socket = socket_;
    }
    if (!session) co_return std::unexpected(AdapterError::connection("not connected"));
    if (!socket) co_return std::unexpected(AdapterError::connection("socket not initialized"));
    // An event that cannot fit a packet would only make a datagram the peer drops: it is left out
    // alone (the bus has already counted it, see max_event_size), and its neighbours go out.
    auto fits = [](const InternalEvent& ev) { return ev.raw.size() <= MAX_EVENT_SIZE; };
    if (std::ranges::none_of(batch.events, fits)) co_return AdapterResult<>{};

    const std::uint64_t stream_id = batch.shard_id;
    const std::uint8_t flags = session->get_or_create_stream(stream_id, [](StreamState& st) {
        return st.with_mode([](ReliabilityMode& m) { return m.needs_ack(); }) ? FLAG_RELIABLE : std::uint8_t{0};
    });
    const bool reliable = (flags & FLAG_RELIABLE) != 0;
    const SocketAddr peer = session->peer_addr();
    auto loan = session->pool().get();
    // The current packet's events as views into the batch, which outlives every packet built here;
    // a reliable stream also keeps shared references to what it sent.
    std::vector<std::span<const std::uint8_t>> views;
    views.reserve(std::min<std::size_t>(batch.events.size(), MAX_EVENTS_PER_PACKET));
    std::vector<Bytes> held;
    std::size_t used = 0;

    auto send_packet = [&]() -> rt::Task<AdapterResult<>> {
        const std::uint64_t now = current_timestamp();
        const std::uint64_t seq = session->get_or_create_stream(stream_id, [&](StreamState& st) {
            st.last_activity_ns.store(now, std::memory_order_relaxed);
            return st.tx_seq.fetch_add(1, std::memory_order_relaxed);
        });
        Bytes pkt = loan.build_views(stream_id, seq, views, flags);
        auto sent = co_await socket->send_to(pkt.span(), peer);
        if (!sent) co_return std::unexpected(AdapterError::connection("send failed: " + sent.error().display()));
        if (reliable) {
            session->get_or_create_stream(stream_id, [&](StreamState& st) {
                st.with_mode([&](ReliabilityMode& m) { m.on_send(SentPacket{std::move(held), seq, stream_id, flags}); });
            });
            held.clear();
        }
        views.clear();
        used = 0;
        co_return AdapterResult<>{};
    };

    for (const InternalEvent& ev : batch.events) {
        if (!fits(ev)) continue;
        const std::size_t framed = ev.raw.size() + 4;
        if (!views.empty() && (used + framed > MAX_PAYLOAD_LEN || views.size() >= MAX_EVENTS_PER_PACKET)) {
            if (auto r = co_await send_packet(); !r) co_return r;
        }
        views.push_back(ev.raw.span());
        if (reliable) held.push_back(ev.raw);
        used += framed;
    }
    if (!views.empty()) {
        if (auto r = co_await send_packet(); !r) co_return r;
    }
    session->touch_at(current_timestamp());
    co_return AdapterResult<>{};
}

rt::Task<AdapterResult<>> KivAdapter::flush() { co_return AdapterResult<>{}; }

// ---- polling and health ---------------------------------------------------------------

rt::Task<AdapterResult<ShardPollResult>> KivAdapter::poll_shard(std::uint16_t shard_id, std::optional<std::string>,
                                                                std::size_t limit) {
    ShardPollResult out;
    auto found = inbound_->queues.get(shard_id);
    if (!found) co_return out;
    ShardQueue& q = **found;
    // Whole packets leave the queue under its lock and become stored events after it, so the
    // receiver is never held up by a large poll; only a packet cut by the limit is split under it.
    std::vector<InboundPacket> whole;
    std::vector<StoredEvent> cut;
    {
        std::lock_guard lk(q.mu);
        out.events.reserve(std::min(limit, q.returned.size() + q.waiting));
        while (out.events.size() < limit && !q.returned.empty()) {
            out.events.push_back(std::move(q.returned.front()));
            q.returned.pop_front();
        }
        std::size_t room = limit - out.events.size();
        while (room > 0 && !q.packets.empty()) {
            InboundPacket& p = q.packets.front();
            const std::size_t left = p.events.size() - p.next;
            if (left > room) {
                p.take(room, shard_id, cut);
                q.waiting -= room;
                break;
            }
            room -= left;
            q.waiting -= left;
            whole.push_back(std::move(p));
            q.packets.pop_front();
        }
        out.has_more = !q.returned.empty() || !q.packets.empty();
    }
    for (InboundPacket& p : whole) p.take(p.events.size() - p.next, shard_id, out.events);
    std::move(cut.begin(), cut.end(), std::back_inserter(out.events));
    if (!out.events.empty()) out.next_id = out.events.back().id;
    co_return out;
}

void KivAdapter::give_back(std::uint16_t shard_id, std::vector<StoredEvent> events) {
    if (events.empty()) return;
    auto q = inbound_->queue(shard_id);
    std::lock_guard lk(q->mu);
    q->returned.insert(q->returned.begin(), std::make_move_iterator(events.begin()),
                       std::make_move_iterator(events.end()));
}

rt::Task<bool> KivAdapter::is_healthy() {
    if (!initialized_.load(std::memory_order_acquire)) co_return false;
    std::shared_ptr<KivSession> s;
    {
        std::shared_lock lk(health_mu_);
        s = health_session_;
    }
    if (!s) co_return false;
    const std::uint64_t now = current_timestamp();
    if (now != 0) {
        const std::uint64_t last = s->last_activity_ns();
        const std::uint64_t idle = now > last ? now - last : 0;
        const auto limit = config_.session_timeout.count();
        if (idle > static_cast<std::uint64_t>(limit < 0 ? 0 : limit)) {
            std::unique_lock lk(health_mu_);
            if (health_session_ == s) health_session_.reset();
            s->set_active(false);
            co_return false;
        }
    }
    co_return s->active();
}

rt::Task<AdapterResult<>> KivAdapter::shutdown() {
    stop_run();
    {
        std::unique_lock lk(health_mu_);
        if (health_session_) health_session_->set_active(false);
        health_session_.reset();
    }
    std::vector<rt::JoinHandle<void>> tasks;
    {
        std::lock_guard lk(tasks_mu_);
        tasks.swap(tasks_);
    }
    // The receiver may be parked on the receive channel: cancel its wait, then wait for its end.
    for (auto& t : tasks) {
        t.abort();
        (void)co_await t.join();
    }
    initialized_.store(false, std::memory_order_release);
    co_return AdapterResult<>{};
}

// ---- ids and time ---------------------------------------------------------------------

std::optional<std::pair<std::uint64_t, std::uint64_t>> KivAdapter::parse_id(std::string_view id) {
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
        return v;
    };
    auto a = number(id.substr(0, colon));
    auto b = number(id.substr(colon + 1));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

bool KivAdapter::id_after(std::string_view a, std::string_view b) {
    auto pa = parse_id(a), pb = parse_id(b);
    if (pa && pb) return *pa > *pb;
    return a > b;
}

std::uint64_t KivAdapter::current_timestamp() noexcept { return clock::unix_ns(); }

}  // namespace kiv::transport
