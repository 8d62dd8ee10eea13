#pragma once
// Which subscribers a publish may reach, judged by subnet ids. The texts are the names hosts
// use for the values.
#include <cstdint>
#include <optional>
#include <string_view>

#include "identity/subnet.hpp"

namespace kiv::mesh {

enum class Visibility : std::uint8_t {
    SubnetLocal = 0,    // subscribers in the publisher's own subnet
    ParentVisible = 1,  // subscribers without a subnet, or in the publisher's subnet or an ancestor of it
    Exported = 2,       // no subscriber
    Global = 3,         // every subscriber
};

// "subnet-local", "parent-visible", "exported", "global".
std::string_view visibility_text(Visibility v) noexcept;
// The value of one of those texts, compared whole; nothing for any other text.
std::optional<Visibility> parse_visibility(std::string_view text) noexcept;

// Whether a channel of this visibility at a node in subnet `local` reaches a peer in subnet
// `peer` (0 when the peer declared none). ParentVisible compares only the levels the peer's id
// has, so it admits the node's own subnet and its ancestors.
bool visible_to(Visibility v, identity::SubnetId local, identity::SubnetId peer) noexcept;

}  // namespace kiv::mesh
