// Snapshot bytes are reassembled from a peer's chunks: any bytes must give nothing, or a
// snapshot that encodes back to exactly those bytes and whose identity and chain agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "compute/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::compute;
    const std::span<const std::uint8_t> in(data, size);
    auto s = StateSnapshot::from_bytes(in);
    if (!s) return 0;
    if (s->seq_through != s->head_link.sequence || s->head_link.origin_hash != s->entity_id.origin_hash()) std::abort();
    auto again = s->try_to_bytes();
    if (!again || *again != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
    return 0;
}
