/*
 * Keeps a record for a daemon that is leaving this node, and separately a set of claims that stops
 * two snapshots of one daemon being taken at once. Claims have their own mutex, while the records
 * are reached through the record map's callbacks. buffer_event adds to a record until cutover;
 * abort takes the record out and hands its events back to the registry.
 */
#include "compute/source.hpp"

namespace kiv::compute {

void ClaimGuard::release() noexcept {
    // A guard that was moved from or already released has a null owner, so an explicit release
    // followed by the destructor erases the claim once.
    if (owner_) owner_->unclaim(origin_);
    owner_ = nullptr;
}

std::optional<ClaimGuard> MigrationSourceHandler::try_claim(std::uint64_t daemon_origin) {
    std::lock_guard lk(claims_mu_);
    // The test and the claim are one insert under the lock: of two callers with the same origin,
    // the second gets false here and no guard.
    if (!claims_.insert(daemon_origin).second) return std::nullopt;
    return ClaimGuard(this, daemon_origin);
}

bool MigrationSourceHandler::is_claimed(std::uint64_t daemon_origin) const {
    std::lock_guard lk(claims_mu_);
    return claims_.contains(daemon_origin);
}

void MigrationSourceHandler::unclaim(std::uint64_t daemon_origin) noexcept {
    std::lock_guard lk(claims_mu_);
    claims_.erase(daemon_origin);
}

std::vector<CausalEvent> MigrationSourceHandler::abort(std::uint64_t daemon_origin, std::vector<CausalEvent> earlier) {
    std::vector<CausalEvent> homeless;
    auto give = [&](std::vector<CausalEvent> events) {
        auto left = registry_->deliver_all(daemon_origin, std::move(events));
        homeless.insert(homeless.end(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    };
    const bool had = records_
                         .take_with(daemon_origin,
                                    [&](SourceMigrationState& s) {
                                        give(std::move(earlier));
                                        give(std::move(s.buffered_events));
                                    })
                         .has_value();
    // Without a record the callback has not run, so `earlier` has not been moved from and is still
    // whole.
    if (!had) give(std::move(earlier));
    return homeless;
}

std::optional<std::uint64_t> MigrationSourceHandler::orchestrator_node(std::uint64_t daemon_origin) {
    return records_.with(daemon_origin, [](SourceMigrationState& s) { return s.orchestrator_node; });
}

bool MigrationSourceHandler::buffer_event(std::uint64_t daemon_origin, CausalEvent event) {
    return records_
        .with(daemon_origin,
              [&](SourceMigrationState& s) {
                  // The leftovers have gone to the target: the daemon is the target's now.
                  if (s.phase == MigrationPhase::Cutover) return false;
                  s.buffered_events.push_back(std::move(event));
                  return true;
              })
        .value_or(false);
}

}  // namespace kiv::compute
