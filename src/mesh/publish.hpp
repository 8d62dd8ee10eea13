#pragma once
// The options and the outcome of one publish on a channel.
//
// A node whose channel requires a token can publish on it only with a publish token for its own
// entity in its own token cache; no front end fills that cache, so from the C and Python entries
// such a channel refuses its own publisher. This is kept as it is: the rule exists, hosts rely on
// the refusal.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "event/error.hpp"

namespace kiv::mesh {

// The mode of a channel stream publish opens, and the reliable flag of each publish packet.
// Publish itself never retransmits.
enum class PublishReliability : std::uint8_t { FireAndForget = 0, Reliable = 1 };

// What a failed send means for the whole publish.
enum class OnFailure : std::uint8_t {
    BestEffort = 0,  // send to all; fail only when nothing was delivered and something failed
    FailFast = 1,    // one at a time in recipient order, stop at the first failure
    Collect = 2,     // send to all, always report
};

struct PublishConfig {
    PublishReliability reliability = PublishReliability::FireAndForget;
    OnFailure on_failure = OnFailure::BestEffort;
    std::size_t max_inflight = 32;  // sends past their permit at once; 0 counts as 1
};

struct PublishReport {
    // Recipients left after visibility and guard (FailFast: also those never sent to), subscribers
    // declared failed included.
    std::size_t attempted = 0;
    std::size_t delivered = 0;
    // The failed sends in recipient order (FailFast: at most one). A subscriber declared failed
    // is not sent to; it comes after the others, with "publish: peer {node} is declared failed".
    std::vector<std::pair<std::uint64_t, AdapterError>> errors;
};

// The stream a channel's publishes travel on at each recipient: 1 << 48 | the channel hash.
constexpr std::uint64_t channel_stream_id(std::uint16_t channel_hash) noexcept {
    return (std::uint64_t{1} << 48) | channel_hash;
}

}  // namespace kiv::mesh
