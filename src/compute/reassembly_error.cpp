/*
 * Turns a refusal into readable text. The kind decides how many of a, b and c are printed and
 * under which labels, so the order here must match the factory functions that fill them.
 */
#include "compute/reassembly_error.hpp"

#include <fmt/format.h>

namespace kiv::compute {

std::string ReassemblyError::display() const {
    using K = ReassemblyErrorKind;
    switch (kind) {
        case K::ZeroTotalChunks: return "ZeroTotalChunks";
        case K::ChunkIndexOutOfRange:
            // Doubled braces are fmt's escape for literal ones.
            return fmt::format("ChunkIndexOutOfRange {{ chunk_index: {}, total_chunks: {} }}", a, b);
        case K::TotalChunksTooLarge: return fmt::format("TotalChunksTooLarge {{ total_chunks: {} }}", a);
        case K::ChunkTooLarge: return fmt::format("ChunkTooLarge {{ len: {} }}", a);
        case K::TotalChunksMismatch: return fmt::format("TotalChunksMismatch {{ got: {}, expected: {} }}", a, b);
        case K::StaleSeqThrough: return fmt::format("StaleSeqThrough {{ got: {}, latest: {} }}", a, b);
        case K::TooManyPendingBytes:
            return fmt::format("TooManyPendingBytes {{ buffered: {}, incoming: {}, cap: {} }}", a, b, c);
        case K::TooManyPendingSnapshots: return fmt::format("TooManyPendingSnapshots {{ pending: {}, cap: {} }}", a, b);
        case K::TooManyBufferedBytesTotal:
            return fmt::format("TooManyBufferedBytesTotal {{ buffered: {}, incoming: {}, cap: {} }}", a, b, c);
        case K::TooManyPendingFromPeer: return fmt::format("TooManyPendingFromPeer {{ pending: {}, cap: {} }}", a, b);
    }
    // Reached only when kind holds a value outside the enumerators; the text is then empty.
    return {};
}

}  // namespace kiv::compute
