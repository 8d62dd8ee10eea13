#pragma once
// A daemon's subscription ledger as carried inside a state snapshot.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/channel_name.hpp"

namespace kiv::compute {

struct DaemonBinding {
    // With the channel name, the binding's key in the ledger; carried, not interpreted.
    std::uint64_t binding_key = 0;
    mesh::ChannelName channel;
    // The permission token that authorised the subscription.
    std::optional<std::vector<std::uint8_t>> token;

    friend bool operator==(const DaemonBinding&, const DaemonBinding&) = default;
};

struct DaemonBindings {
    std::vector<DaemonBinding> entries;

    // u32 count, then per binding: key u64, name length u16, name, token flag u8 and, with
    // the flag, token length u16 and token. Lengths beyond these fields cannot come from
    // validated names and tokens: they stop the process.
    std::vector<std::uint8_t> to_bytes() const;

    // Empty bytes are no bindings. Any fault refuses the whole list; entries with the same
    // key and channel name collapse into one, the later replacing the earlier.
    static std::optional<DaemonBindings> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const DaemonBindings&, const DaemonBindings&) = default;
};

}  // namespace kiv::compute
