// The bindings inside a snapshot come from a peer: any bytes must give nothing, or a list of
// valid channel names without repeated (key, name) pairs that survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "compute/bindings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::compute;
    auto b = DaemonBindings::decode(std::span<const std::uint8_t>(data, size));
    if (!b) return 0;
    std::set<std::pair<std::uint64_t, std::string>> keys;
    for (const auto& e : b->entries) {
        if (!kiv::mesh::ChannelName::create(e.channel.str())) std::abort();
        if (!keys.emplace(e.binding_key, e.channel.str()).second) std::abort();
    }
    if (DaemonBindings::decode(b->to_bytes()) != b) std::abort();
    return 0;
}
