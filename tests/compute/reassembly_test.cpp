#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/chunking.hpp"
#include "compute/reassembler.hpp"
#include "compute/reassembler_set.hpp"

using namespace kiv;
using namespace kiv::compute;

namespace {

constexpr std::uint64_t kSec = 1'000'000'000;
constexpr std::uint64_t kOrigin = 0xD00D;
using E = ReassemblyError;

Bytes filled(std::size_t n, char c) { return Bytes::copy_from(std::string(n, c)); }

// One daemon's reassembler with a clock the test moves.
struct Fixture {
    SnapshotReassembler r;
    std::uint64_t now = 1000 * kSec;
    std::expected<std::optional<SnapshotPieces>, ReassemblyError> add(std::uint64_t seq, std::uint32_t index,
                                                                      std::uint32_t total, Bytes chunk) {
        return r.add(kOrigin, seq, index, total, std::move(chunk), now);
    }
    bool incomplete(std::uint64_t seq, std::uint32_t index, std::uint32_t total, Bytes chunk) {
        auto res = add(seq, index, total, std::move(chunk));
        return res.has_value() && !res->has_value();
    }
    std::string complete(std::uint64_t seq, std::uint32_t index, std::uint32_t total, Bytes chunk) {
        auto res = add(seq, index, total, std::move(chunk));
        if (!res) return "error " + res.error().display();
        if (!*res) return "incomplete";
        return join(std::move(**res)).to_string();
    }
};

}  // namespace

TEST(Chunking, SplitsAt7000Bytes) {
    struct Case {
        std::size_t len;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {0, {0}}, {1, {1}}, {7000, {7000}}, {7001, {7000, 1}}, {14000, {7000, 7000}}, {14001, {7000, 7000, 1}},
    };
    for (const auto& c : cases) {
        std::string data(c.len, '\0');
        for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<char>(i * 31 / 7);
        const auto bytes = Bytes::copy_from(data);
        auto chunks = chunk_snapshot(kOrigin, bytes, 12);
        ASSERT_TRUE(chunks.has_value());
        ASSERT_EQ(chunks->size(), c.sizes.size()) << c.len;
        std::string joined;
        for (std::size_t i = 0; i < chunks->size(); ++i) {
            const auto& k = (*chunks)[i];
            EXPECT_EQ(k.daemon_origin, kOrigin);
            EXPECT_EQ(k.seq_through, 12u);
            EXPECT_EQ(k.chunk_index, i);
            EXPECT_EQ(k.total_chunks, c.sizes.size());
            EXPECT_EQ(k.snapshot_bytes.size(), c.sizes[i]);
            joined += k.snapshot_bytes.to_string();
        }
        EXPECT_EQ(joined, data);
    }
    EXPECT_EQ(chunk_count(kMaxChunkableSnapshot).value(), 0xFFFFFFFFu);
    auto over = chunk_count(kMaxChunkableSnapshot + 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), MigrationError::snapshot_too_large(30064771065001, 30064771065000));
    EXPECT_EQ(over.error().display(), "snapshot too large: 30064771065001 bytes exceeds max 30064771065000 bytes");
}

TEST(Reassembler, JoinsInIndexOrderWhateverTheArrival) {
    Fixture f;
    EXPECT_TRUE(f.incomplete(5, 2, 3, Bytes::copy_from("C")));
    EXPECT_TRUE(f.incomplete(5, 0, 3, Bytes::copy_from("A")));
    EXPECT_EQ(f.complete(5, 1, 3, Bytes::copy_from("B")), "ABC");
    EXPECT_EQ(f.r.pending_count(), 0u);
    EXPECT_EQ(f.r.latest(kOrigin), 5u);
}

TEST(Reassembler, RepeatedChunkReplacesAndCountsOnce) {
    Fixture f;
    EXPECT_TRUE(f.incomplete(5, 0, 2, Bytes::copy_from("old-bytes")));
    EXPECT_TRUE(f.incomplete(5, 0, 2, Bytes::copy_from("new")));
    EXPECT_EQ(f.r.buffered_bytes(kOrigin, 5), 3u);
    EXPECT_EQ(f.complete(5, 1, 2, Bytes::copy_from("!")), "new!");
}

TEST(Reassembler, NewestSnapshotWins) {
    Fixture f;
    EXPECT_TRUE(f.incomplete(5, 0, 2, Bytes::copy_from("a")));
    EXPECT_EQ(f.add(4, 1, 2, Bytes::copy_from("b")).error(), E::stale_seq_through(4, 5));
    EXPECT_EQ(f.r.pending_count(), 1u);
    // A newer sequence drops the older pending snapshot.
    EXPECT_TRUE(f.incomplete(6, 0, 2, Bytes::copy_from("x")));
    EXPECT_FALSE(f.r.buffered_bytes(kOrigin, 5).has_value());
    EXPECT_EQ(f.complete(6, 1, 2, Bytes::copy_from("y")), "xy");
    // A single-chunk snapshot completes at once and drops pending chunks of its sequence.
    EXPECT_TRUE(f.incomplete(7, 0, 2, Bytes::copy_from("p")));
    EXPECT_EQ(f.complete(7, 0, 1, Bytes::copy_from("whole")), "whole");
    EXPECT_EQ(f.r.pending_count(), 0u);
}

TEST(Reassembler, RefusalsKeepWhatWasThere) {
    Fixture f;
    EXPECT_TRUE(f.incomplete(5, 0, 2, Bytes::copy_from("a")));
    struct Case {
        std::uint64_t seq;
        std::uint32_t index, total;
        std::size_t len;
        E want;
        std::string text;
    };
    const Case cases[] = {
        {5, 0, 0, 1, E::zero_total_chunks(), "ZeroTotalChunks"},
        {5, 0, 700001, 1, E::total_chunks_too_large(700001), "TotalChunksTooLarge { total_chunks: 700001 }"},
        {5, 5, 3, 1, E::chunk_index_out_of_range(5, 3), "ChunkIndexOutOfRange { chunk_index: 5, total_chunks: 3 }"},
        {5, 1, 2, 7001, E::chunk_too_large(7001), "ChunkTooLarge { len: 7001 }"},
        {5, 1, 3, 1, E::total_chunks_mismatch(3, 2), "TotalChunksMismatch { got: 3, expected: 2 }"},
        {4, 1, 2, 1, E::stale_seq_through(4, 5), "StaleSeqThrough { got: 4, latest: 5 }"},
        // Checks on the chunk itself come before the sequence: an old sequence with a bad index.
        {4, 9, 2, 1, E::chunk_index_out_of_range(9, 2), "ChunkIndexOutOfRange { chunk_index: 9, total_chunks: 2 }"},
    };
    for (const auto& c : cases) {
        auto res = f.add(c.seq, c.index, c.total, filled(c.len, 'z'));
        ASSERT_FALSE(res.has_value()) << c.text;
        EXPECT_EQ(res.error(), c.want);
        EXPECT_EQ(res.error().display(), c.text);
    }
    EXPECT_EQ(f.complete(5, 1, 2, Bytes::copy_from("b")), "ab");
}

TEST(Reassembler, CapsOnePendingSnapshotAt64MiB) {
    Fixture f;
    const Bytes full = filled(MAX_SNAPSHOT_CHUNK_SIZE, 'f');  // shared by every chunk, so cheap
    const std::uint32_t fit = (64u << 20) / MAX_SNAPSHOT_CHUNK_SIZE;  // 9586 chunks: 67102000 bytes
    for (std::uint32_t i = 0; i < fit; ++i) ASSERT_TRUE(f.incomplete(1, i, 20000, full));
    auto over = f.add(1, fit, 20000, full);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), E::too_many_pending_bytes(67102000, 7000, 67108864));
    // Exactly up to the cap is allowed, and replacing a chunk counts only the difference.
    EXPECT_TRUE(f.incomplete(1, fit, 20000, filled(67108864 - 67102000, 'g')));
    EXPECT_TRUE(f.incomplete(1, 0, 20000, filled(10, 'h')));
    EXPECT_EQ(f.r.buffered_bytes(kOrigin, 1), 67108864u - 6990);
}

TEST(Reassembler, ExpiresUntouchedSnapshotsAfter300Seconds) {
    Fixture f;
    EXPECT_TRUE(f.incomplete(5, 0, 2, Bytes::copy_from("a")));
    f.now += 300 * kSec - 1;
    EXPECT_TRUE(f.incomplete(5, 0, 2, Bytes::copy_from("A")));  // touched again just in time
    f.now += 300 * kSec;
    // Gone: chunk 1 alone starts a new pending snapshot instead of completing.
    EXPECT_TRUE(f.incomplete(5, 1, 2, Bytes::copy_from("b")));
    EXPECT_EQ(f.r.buffered_bytes(kOrigin, 5), 1u);
    // A clock that steps backwards does not age anything.
    f.now -= 1000 * kSec;
    EXPECT_EQ(f.complete(5, 0, 2, Bytes::copy_from("a")), "ab");
}

TEST(ReassemblerSet, CapsPendingSnapshotsOverAllDaemons) {
    ReassemblerSet set;
    std::uint64_t now = 50 * kSec;
    // Each daemon's chunks come from a peer of its own (the peer id is the daemon's), so only
    // the cap over all daemons binds.
    const Bytes chunk = Bytes::copy_from("piece");
    for (std::uint64_t d = 1; d <= 64; ++d) {
        auto r = set.add(d, 1, 0, 2, chunk, now, d);
        ASSERT_TRUE(r.has_value() && !r->has_value()) << d;
    }
    EXPECT_EQ(set.pending_snapshots(), 64u);
    auto refused = set.add(65, 1, 0, 2, chunk, now, 65);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "TooManyPendingSnapshots { pending: 64, cap: 64 }");
    EXPECT_FALSE(set.contains(65));  // no trace, not even its sequence
    // Chunks of snapshots already pending still get in, and a single-chunk snapshot needs no slot.
    EXPECT_TRUE(set.add(7, 1, 0, 2, Bytes::copy_from("again"), now, 7).has_value());
    EXPECT_EQ(set.add(66, 3, 0, 1, chunk, now, 66).value()->to_string(), "piece");

    // Completing every snapshot gives everything back.
    for (std::uint64_t d = 1; d <= 64; ++d) {
        auto r = set.add(d, 1, 1, 2, chunk, now, d);
        ASSERT_TRUE(r.has_value() && r->has_value()) << d;
        set.remove(d);
    }
    EXPECT_EQ(set.pending_snapshots(), 0u);
    EXPECT_EQ(set.charged_bytes(), 0u);

    // Expiry anywhere frees slots for any daemon: the sweep covers all of them.
    for (std::uint64_t d = 100; d < 164; ++d) ASSERT_TRUE(set.add(d, 1, 0, 2, chunk, now, d).has_value());
    EXPECT_FALSE(set.add(200, 1, 0, 2, chunk, now, 200).has_value());
    now += SnapshotReassembler::kMaxAgeNs;
    EXPECT_TRUE(set.add(200, 1, 0, 2, chunk, now, 200).has_value());
    EXPECT_EQ(set.pending_snapshots(), 1u);
    set.remove(200);
    EXPECT_EQ(set.pending_snapshots(), 0u);
    EXPECT_EQ(set.charged_bytes(), 0u);
}

TEST(ReassemblerSet, CapsBufferedBytesOverAllDaemons) {
    const std::uint64_t per_chunk = 7000 + SnapshotReassembler::kChunkOverhead;
    ReassemblerSet set({.max_pending_snapshots = 64, .max_buffered_bytes = 3 * per_chunk});
    const Bytes full = filled(7000, 'q');
    ASSERT_TRUE(set.add(1, 1, 0, 4, full, 0, 1).has_value());
    ASSERT_TRUE(set.add(1, 1, 1, 4, full, 0, 1).has_value());
    ASSERT_TRUE(set.add(2, 1, 0, 4, full, 0, 1).has_value());
    EXPECT_EQ(set.charged_bytes(), 3 * per_chunk);
    for (auto [origin, index] : {std::pair{1, 2}, std::pair{3, 0}}) {
        auto r = set.add(origin, 1, index, 4, full, 0, 1);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), E::too_many_buffered_bytes_total(3 * per_chunk, 7000, 3 * per_chunk));
    }
    EXPECT_FALSE(set.contains(3));
    // A newer snapshot of daemon 1 frees what the older one held before it is judged.
    ASSERT_TRUE(set.add(1, 2, 0, 4, full, 0, 1).has_value());
    EXPECT_EQ(set.charged_bytes(), 2 * per_chunk);
    set.remove(1);
    set.remove(2);
    EXPECT_EQ(set.charged_bytes(), 0u);
    EXPECT_EQ(set.pending_snapshots(), 0u);
    // Forgetting a daemon forgets its latest sequence too.
    EXPECT_TRUE(set.add(1, 1, 0, 2, full, 0, 1).has_value());
}

TEST(ReassemblerSet, OnePeerHoldsAtMostItsShareOfPendingSnapshots) {
    ReassemblerSet set;
    const Bytes chunk = Bytes::copy_from("piece");
    constexpr std::uint64_t kFlooder = 9, kHonest = 10;
    const std::size_t share = ReassemblyLimits::kDefaultMaxPendingPerPeer;
    for (std::uint64_t d = 1; d <= share; ++d) ASSERT_TRUE(set.add(d, 1, 0, 2, chunk, 0, kFlooder).has_value()) << d;
    auto refused = set.add(100, 1, 0, 2, chunk, 0, kFlooder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), E::too_many_pending_from_peer(share, share));
    EXPECT_FALSE(set.contains(100));
    // Other peers keep their own share; the flooder may still finish or renew what it holds.
    ASSERT_TRUE(set.add(100, 1, 0, 2, chunk, 0, kHonest).has_value());
    EXPECT_EQ(set.feeders(100), std::vector<std::uint64_t>{kHonest});
    EXPECT_TRUE(set.add(1, 2, 0, 2, chunk, 0, kFlooder).has_value());  // a newer snapshot of its daemon 1
    EXPECT_EQ(set.add(2, 1, 1, 2, chunk, 0, kFlooder).value()->to_string(), "piecepiece");
    set.remove(2);
    EXPECT_TRUE(set.add(101, 1, 0, 2, chunk, 0, kFlooder).has_value());
    EXPECT_EQ(set.pending_snapshots(), share + 1);
}
