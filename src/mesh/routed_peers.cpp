/*
 * Keeps the number of peers registered through relays under a cap, making room by forgetting the
 * idlest. A newcomer first takes a place with `make_room`; `add` then turns that place into a
 * record, so the count covers places taken as well as records kept. When full, candidates left
 * from the last scan are tried before a new scan is made. `mu_` serializes eviction, scanning and
 * sweeping, while the count and the records also change outside it, so each step checks again what
 * it read earlier.
 */
#include "mesh/routed_peers.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "mesh/addresses.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"

namespace kiv::mesh {
namespace {

// The session of `id` if it is still the routed peer registered at `addr`.
std::shared_ptr<transport::KivSession> routed_session(const RoutedPeers::Tables& t, std::uint64_t id,
                                                      const SocketAddr& addr) {
    std::shared_ptr<transport::KivSession> session;
    t.peers.read(id, [&](const PeerEntry& e) {
        if (e.session && same_endpoint_exact(e.addr, addr)) session = e.session;
    });
    // A direct session at that address means the node joined directly meanwhile.
    if (session && t.addr_to_peer.get(addr) == id) return nullptr;
    return session;
}

// Activity stamped after `now_unix_ns` counts as idle 0 rather than wrapping around.
std::uint64_t idle_ns(const transport::KivSession& s, std::uint64_t now_unix_ns) {
    const std::uint64_t last = s.last_activity_ns();
    return now_unix_ns > last ? now_unix_ns - last : 0;
}

// Removes the peer's entries, each only while it still names this registration.
void forget(const RoutedPeers::Tables& t, std::uint64_t id, const SocketAddr& addr,
            const std::shared_ptr<transport::KivSession>& session) {
    t.peers.erase_key_if(id, [&](const PeerEntry& e) { return e.session == session; });
    t.peer_addrs.erase_key_if(id, [&](const SocketAddr& a) { return same_endpoint_exact(a, addr); });
    t.routes.remove_if_next_hop(id, addr);
}

}  // namespace

// Returns a copy, so callers can erase records while they walk it.
std::vector<RoutedPeers::Record> RoutedPeers::entries() const {
    std::vector<Record> out;
    ids_.for_each([&](std::uint64_t id, const SocketAddr& addr) { out.push_back(Record{id, addr}); });
    return out;
}

// A failed exchange reloads `n`, so the cap is tested against the current count on each attempt
// and two callers cannot both take the last place.
bool RoutedPeers::try_take() noexcept {
    std::size_t n = count_.load();
    while (n < cap_) {
        if (count_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
}

// The count drops only for the call that really removed the record, so two callers dropping the
// same one give back a single place.
bool RoutedPeers::erase_record(std::uint64_t id, const SocketAddr& addr) {
    if (!ids_.erase_key_if(id, [&](const SocketAddr& a) { return same_endpoint_exact(a, addr); })) return false;
    count_.fetch_sub(1);
    return true;
}

void RoutedPeers::add(std::uint64_t id, const SocketAddr& addr, Slot slot) {
    if (!ids_.insert(id, addr)) return;  // replaced its own record: the slot goes back
    if (slot) {
        slot.owner_ = nullptr;  // the record keeps the place
    } else {
        // Counted without regard to the cap, so the count can pass it: with a cap of 2 and 2
        // records, this makes 3, and two places must be freed before `try_take` succeeds.
        count_.fetch_add(1);
    }
}

// The first attempt needs no lock. Under the lock, a freed place is not handed over directly: a
// caller outside the lock may take it first, so the loop goes back to `try_take`. At most one scan
// is made per call, and an empty slot means no place could be freed.
RoutedPeers::Slot RoutedPeers::make_room(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns) {
    if (try_take()) return Slot(this);
    std::lock_guard lk(mu_);
    for (bool looked = false;;) {
        if (try_take()) return Slot(this);
        if (evict_candidate(t, min_idle_ns, now_unix_ns)) continue;
        if (looked || nothing_changed_since_scan(min_idle_ns, now_unix_ns)) return {};
        scan(t, min_idle_ns, now_unix_ns);
        looked = true;
    }
}

// Returns true once a record is gone and its place is free. Candidates may be stale, so each is
// judged again before its peer is forgotten.
bool RoutedPeers::evict_candidate(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns) {
    while (!candidates_.empty()) {
        // The list is sorted by rising idle time, so the back holds the idlest.
        const Record c = candidates_.back();
        candidates_.pop_back();
        auto session = routed_session(t, c.id, c.addr);
        if (!session) {
            // Only the record goes: the peer's table entries, if there are any, now belong to a
            // different registration or a direct session.
            if (erase_record(c.id, c.addr)) return true;
            continue;
        }
        if (now_unix_ns == 0 || idle_ns(*session, now_unix_ns) <= min_idle_ns) continue;  // active again
        forget(t, c.id, c.addr, session);
        if (erase_record(c.id, c.addr)) return true;
    }
    return false;
}

void RoutedPeers::scan(const Tables& t, std::uint64_t min_idle_ns, std::uint64_t now_unix_ns) {
    struct Idle {
        std::uint64_t idle;
        Record record;
    };
    std::vector<Idle> idle;
    bool dropped = false;
    std::uint64_t max_idle = 0;
    for (const Record& r : entries()) {
        auto session = routed_session(t, r.id, r.addr);
        if (!session) {
            dropped |= erase_record(r.id, r.addr);
            continue;
        }
        const std::uint64_t i = idle_ns(*session, now_unix_ns);
        // Taken over the peers within the limit too, as `nothing_changed_since_scan` needs the
        // idlest of them.
        max_idle = std::max(max_idle, i);
        if (now_unix_ns != 0 && i > min_idle_ns) idle.push_back(Idle{i, r});  // a clock before 1970 judges nobody
    }
    std::sort(idle.begin(), idle.end(), [](const Idle& a, const Idle& b) { return a.idle < b.idle; });
    candidates_.clear();
    for (const Idle& i : idle) candidates_.push_back(i.record);
    fruitless_.reset();
    // A look counts as fruitless only if it neither dropped a record nor found a candidate;
    // otherwise the next full `make_room` must not be put off by it.
    if (!dropped && candidates_.empty()) fruitless_ = Look{now_unix_ns, max_idle};
}

// With a limit of 30 s and the idlest peer at 20 s during the scan, 5 s later nobody can be past
// 25 s and a new scan is skipped; 11 s later one could be at 31 s. `RESCAN_NS` bounds the wait in
// any case, and a clock that went back forces a scan.
bool RoutedPeers::nothing_changed_since_scan(std::uint64_t min_idle_ns, std::uint64_t now_unix_ns) const noexcept {
    if (!fruitless_ || now_unix_ns < fruitless_->at_ns) return false;
    const std::uint64_t since = now_unix_ns - fruitless_->at_ns;
    // Idleness grows no faster than the clock, so nobody idle within the limit then can be past it
    // before the idlest could.
    return since < RESCAN_NS && fruitless_->max_idle + since <= min_idle_ns;
}

// Returns the number of peers forgotten for idleness; stale records are dropped too but not
// counted.
std::size_t RoutedPeers::sweep(const Tables& t, std::uint64_t max_idle_ns, std::uint64_t now_unix_ns) {
    std::lock_guard lk(mu_);
    fruitless_.reset();
    std::size_t forgotten = 0;
    for (const Record& r : entries()) {
        auto session = routed_session(t, r.id, r.addr);
        if (session) {
            if (now_unix_ns == 0 || idle_ns(*session, now_unix_ns) <= max_idle_ns) continue;  // a clock before 1970 judges nobody
            forget(t, r.id, r.addr, session);
            ++forgotten;
        }
        erase_record(r.id, r.addr);
    }
    return forgotten;
}

}  // namespace kiv::mesh
