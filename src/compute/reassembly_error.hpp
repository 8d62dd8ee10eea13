#pragma once
// Why a snapshot chunk was refused by reassembly.
#include <cstdint>
#include <string>

namespace kiv::compute {

enum class ReassemblyErrorKind {
    ZeroTotalChunks,
    ChunkIndexOutOfRange,
    TotalChunksTooLarge,
    ChunkTooLarge,
    TotalChunksMismatch,
    StaleSeqThrough,
    TooManyPendingBytes,        // one pending snapshot would pass its own cap
    TooManyPendingSnapshots,    // a new pending snapshot would pass the cap over all daemons
    TooManyBufferedBytesTotal,  // the chunk would pass the byte cap over all daemons
    TooManyPendingFromPeer,     // a new pending snapshot would pass the cap for the peer sending it
};

struct ReassemblyError {
    ReassemblyErrorKind kind = ReassemblyErrorKind::ZeroTotalChunks;
    // The kind's fields in order; unused ones stay 0.
    std::uint64_t a = 0, b = 0, c = 0;

    static ReassemblyError zero_total_chunks() { return {ReassemblyErrorKind::ZeroTotalChunks}; }
    static ReassemblyError chunk_index_out_of_range(std::uint32_t chunk_index, std::uint32_t total_chunks) {
        return {ReassemblyErrorKind::ChunkIndexOutOfRange, chunk_index, total_chunks};
    }
    static ReassemblyError total_chunks_too_large(std::uint32_t total_chunks) {
        return {ReassemblyErrorKind::TotalChunksTooLarge, total_chunks};
    }
    static ReassemblyError chunk_too_large(std::uint64_t len) { return {ReassemblyErrorKind::ChunkTooLarge, len}; }
    static ReassemblyError total_chunks_mismatch(std::uint32_t got, std::uint32_t expected) {
        return {ReassemblyErrorKind::TotalChunksMismatch, got, expected};
    }
    static ReassemblyError stale_seq_through(std::uint64_t got, std::uint64_t latest) {
        return {ReassemblyErrorKind::StaleSeqThrough, got, latest};
    }
    static ReassemblyError too_many_pending_bytes(std::uint64_t buffered, std::uint64_t incoming, std::uint64_t cap) {
        return {ReassemblyErrorKind::TooManyPendingBytes, buffered, incoming, cap};
    }
    static ReassemblyError too_many_pending_snapshots(std::uint64_t pending, std::uint64_t cap) {
        return {ReassemblyErrorKind::TooManyPendingSnapshots, pending, cap};
    }
    static ReassemblyError too_many_buffered_bytes_total(std::uint64_t buffered, std::uint64_t incoming,
                                                         std::uint64_t cap) {
        return {ReassemblyErrorKind::TooManyBufferedBytesTotal, buffered, incoming, cap};
    }

    static ReassemblyError too_many_pending_from_peer(std::uint64_t pending, std::uint64_t cap) {
        return {ReassemblyErrorKind::TooManyPendingFromPeer, pending, cap};
    }

    // The kind's name, then its fields: ChunkIndexOutOfRange { chunk_index: 5, total_chunks: 3 }.
    std::string display() const;

    friend bool operator==(const ReassemblyError&, const ReassemblyError&) = default;
};

}  // namespace kiv::compute
