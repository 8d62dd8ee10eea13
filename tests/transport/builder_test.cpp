/*
 * Builds packets through a ThreadLocalPool or a lone PacketBuilder, then parses and opens them as
 * a receiver would, checking sizes, header fields and payload. A loan from the pool carries a
 * builder; when it ends, the builder goes to the calling thread's cache first and to the shared
 * queue once that cache is full. Builders of one pool draw packet counters from one shared atomic,
 * so a counter value is never used twice under the same key. Limits and misuse are covered by
 * death tests, since they stop the process instead of returning an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "transport/builder.hpp"

using namespace kiv;
using namespace kiv::transport;
using namespace kiv::transport::testing;

namespace {

constexpr std::uint64_t kSession = 0xA1B2C3D4E5F60718ull;

// Starts at 0, so tests can predict the counter of each packet and read back how many were drawn.
SharedCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

std::vector<Bytes> events_of(std::initializer_list<std::string_view> evs) {
    std::vector<Bytes> out;
    for (auto e : evs) out.push_back(text(e));
    return out;
}

}  // namespace

TEST(PacketBuilder, SealedPacketOpensAndEveryFlippedBitIsCaught) {
    const Key key = key_of(9);
    ThreadLocalPool pool(2, key, kSession, new_counter());
    auto evs = events_of({"first", "", "third event"});
    // The loan is a temporary: it lasts until the end of this statement, while the packet lives on
    // independently of it.
    Bytes pkt = pool.get().build_subprotocol(77, 5, evs, FLAG_RELIABLE, 0x0102);

    auto parsed = ParsedPacket::parse(pkt, loopback());
    ASSERT_TRUE(parsed);
    const PacketHeader& h = parsed->header;
    EXPECT_EQ(h.flags(), FLAG_RELIABLE);
    EXPECT_EQ(h.subprotocol_id(), 0x0102);
    EXPECT_EQ(h.session_id(), kSession);
    EXPECT_EQ(h.nonce_prefix(), nonce_prefix_of(kSession));
    EXPECT_EQ(h.stream_id(), 77u);
    EXPECT_EQ(h.sequence(), 5u);
    EXPECT_EQ(h.event_count(), 3);
    // Each event costs a 4-byte length plus its own bytes, so an empty event still takes 4. Here
    // that is 12 + 16 = 28 bytes of payload.
    EXPECT_EQ(h.payload_len(), 3 * 4 + 5 + 0 + 11);
    EXPECT_EQ(pkt.size(), HEADER_SIZE + h.payload_len() + TAG_SIZE);

    // Makes a receiver with an empty replay window. The same packet is opened many times below,
    // and a window that had already accepted its counter would refuse it whatever its bytes were.
    auto fresh_rx = [&] { return std::make_unique<PacketCipher>(key, nonce_prefix_of(kSession)); };
    auto got = receive(*fresh_rx(), pkt);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*got)[i], evs[i]);

    // Byte 6 is outside the associated data and bytes 12..15 are replaced by the
    // receiver's own prefix: flips there change nothing. Every other bit is caught.
    for (std::size_t byte = 0; byte < pkt.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            auto v = pkt.to_vector();
            v[byte] ^= static_cast<std::uint8_t>(1u << bit);
            auto r = receive(*fresh_rx(), Bytes::from_vector(std::move(v)));
            // Bytes 16..23 carry the counter half of the nonce. They are not in the associated
            // data either, but the receiver does use them, so a flip there gives a wrong nonce and
            // opening fails.
            const bool harmless = byte == hdr::UNAUTHENTICATED || (byte >= 12 && byte < 16);
            ASSERT_EQ(r.has_value(), harmless) << "byte " << byte << " bit " << bit;
        }
    }

    // A replay of the same datagram is dropped by the window.
    auto rx = fresh_rx();
    EXPECT_TRUE(receive(*rx, pkt));
    EXPECT_FALSE(receive(*rx, pkt));
}

// Events handed over as plain views make the very packet their shared buffers would.
TEST(PacketBuilder, ViewsBuildTheSamePacket) {
    // Each pool gets its own counter, so both packets are sealed under counter 0. With one shared
    // counter the second packet would take 1, and its nonce and ciphertext would differ.
    ThreadLocalPool shared(1, key_of(3), kSession, new_counter()), viewed(1, key_of(3), kSession, new_counter());
    const auto evs = events_of({"one", "", std::string(300, 'x')});
    std::vector<std::span<const std::uint8_t>> views;
    for (const Bytes& e : evs) views.push_back(e.span());
    EXPECT_EQ(viewed.get().build_views(4, 2, views, FLAG_RELIABLE), shared.get().build(4, 2, evs, FLAG_RELIABLE));
}

TEST(PacketBuilder, EventCountLimitAndEmptyPacket) {
    ThreadLocalPool pool(1, key_of(1), kSession, new_counter());
    auto loan = pool.get();
    // Default events are empty and cost only their 4-byte lengths: 2028 * 4 = 8112 bytes of
    // payload. With the 64-byte header and 16-byte tag that fills a packet of 8192 bytes exactly,
    // so the event limit and the size limit meet here.
    std::vector<Bytes> max_events(MAX_EVENTS_PER_PACKET);
    Bytes full = loan.build(1, 0, max_events, 0);
    EXPECT_EQ(full.size(), MAX_PACKET_SIZE);
    auto parsed = ParsedPacket::parse(full, loopback());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.payload_len(), MAX_PAYLOAD_LEN);
    EXPECT_EQ(parsed->header.event_count(), MAX_EVENTS_PER_PACKET);
    auto opened = receive(*std::make_unique<PacketCipher>(key_of(1), nonce_prefix_of(kSession)), full);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), MAX_EVENTS_PER_PACKET);

    Bytes empty = loan.build(1, 1, {}, 0);
    // Header and tag alone, 64 + 16: a packet without events is still sealed.
    EXPECT_EQ(empty.size(), 80u);
    auto pe = ParsedPacket::parse(empty, loopback());
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->header.payload_len(), 0);
    EXPECT_EQ(pe->header.event_count(), 0);
}

TEST(PacketBuilderDeathTest, BrokenInvariantsStopTheProcess) {
    // The threadsafe style runs the test binary again for each death assertion, so the statements
    // before it are repeated in the child and must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadLocalPool pool(1, key_of(1), kSession, new_counter());
    // One event over the limit, the smallest count that has to be refused.
    std::vector<Bytes> too_many(MAX_EVENTS_PER_PACKET + 1);
    EXPECT_DEATH(pool.get().build(1, 0, too_many, 0),
                 "^PacketBuilder::build called with 2029 events; MAX_EVENTS_PER_PACKET is 2028\\. The batching layer "
                 "must split before calling build\\(\\)\\.\n");
    EXPECT_DEATH(pool.get().build_subprotocol(1, 0, too_many, 0, 3),
                 "^PacketBuilder::build_subprotocol called with 2029 events; MAX_EVENTS_PER_PACKET is 2028\n");
    auto loan = pool.get();
    // Giving the builder back early leaves the loan object alive but empty. Asking holds_builder
    // is still allowed; building through it ends the process.
    loan.give_back();
    EXPECT_FALSE(loan.holds_builder());
    EXPECT_DEATH(loan.build(1, 0, {}, 0), "^BUG: PooledBuilder used after drop\n");
    EXPECT_DEATH(ThreadLocalPool(0, key_of(1), kSession, new_counter()), "^BUG: ");
}

TEST(PacketBuilder, HandshakePacketLeavesTheCounterAlone) {
    auto counter = new_counter();
    PacketBuilder b(key_of(1), kSession, counter);
    std::vector<std::uint8_t> msg(48, 0x5A);
    Bytes pkt = b.build_handshake(msg);
    // 64 bytes of header plus the 48-byte message, with no tag: a handshake packet is not sealed.
    // That is why it needs no nonce and the counter stays at 0.
    EXPECT_EQ(pkt.size(), 112u);
    EXPECT_EQ(counter->load(), 0u);
    EXPECT_EQ(pkt[0], 0x49);
    EXPECT_EQ(pkt[1], 0x4B);
    EXPECT_EQ(pkt[2], 0x01);
    EXPECT_EQ(pkt[3], FLAG_HANDSHAKE);
    // Session, stream, sequence and nonce fields stay zero. The check stops at 60 because the
    // nonzero payload length comes after it.
    for (std::size_t i = 4; i < 60; ++i) ASSERT_EQ(pkt[i], 0) << i;
    auto p = ParsedPacket::parse(pkt, loopback());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header.payload_len(), 48);
    EXPECT_EQ(p->header.event_count(), 0);
    EXPECT_EQ(p->payload.to_vector(), msg);
}

TEST(PacketBuilder, BufferIsReusedOnlyOncePacketsAreReleased) {
    PacketBuilder b(key_of(1), kSession, new_counter());
    auto evs = events_of({"0123456789"});
    // Kept only to compare addresses; it is not read through after p1 is gone.
    const std::uint8_t* first_addr;
    {
        // The inner scope ends p1, the only holder of its buffer, before the next build. If p1
        // were still alive, the builder would have to write p2 somewhere else.
        Bytes p1 = b.build(1, 0, evs, 0);
        first_addr = p1.data();
    }
    Bytes p2 = b.build(1, 1, evs, 0);
    EXPECT_EQ(p2.data(), first_addr) << "a released packet's room is written again";
    // A separate copy of the bytes, because comparing p2 with another handle on the same buffer
    // would not notice an overwrite.
    const auto p2_copy = p2.to_vector();
    // While p2 is alive, later packets never overwrite it.
    std::vector<Bytes> kept;
    std::vector<Bytes> big(1, Bytes::copy_from(std::string(7000, 'x')));
    // Small and 7000-byte packets alternate, and all are kept, so the builder has to find new room
    // at differing sizes while p2 is still held.
    for (int i = 0; i < 5; ++i) kept.push_back(b.build(1, 2 + i, i % 2 ? big : evs, 0));
    EXPECT_EQ(p2.to_vector(), p2_copy);
    std::set<std::uint64_t> counters;
    for (auto& k : kept) counters.insert(ParsedPacket::parse(k, loopback())->header.packet_counter());
    EXPECT_EQ(counters.size(), kept.size());
}

TEST(ThreadLocalPool, ConcurrentSendersNeverShareACounter) {
    ThreadLocalPool pool(2, key_of(1), kSession, new_counter());
    constexpr int kPerThread = 200;
    // One vector per thread, so the workers need no lock; they are read only after both joins.
    std::vector<std::uint64_t> seen[2];
    auto work = [&](int t) {
        auto evs = events_of({"e"});
        for (int i = 0; i < kPerThread; ++i) {
            Bytes p = pool.get().build(static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(i), evs, 0);
            seen[t].push_back(ParsedPacket::parse(p, loopback())->header.packet_counter());
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    std::vector<std::uint64_t> all = seen[0];
    all.insert(all.end(), seen[1].begin(), seen[1].end());
    std::sort(all.begin(), all.end());
    // After sorting, the 400 counters must be exactly 0 to 399. A duplicate or a gap would shift
    // some value away from its index.
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
    EXPECT_EQ(pool.counter()->load(), 2u * kPerThread);
}

TEST(ThreadLocalPool, TwoThreadsOnAPoolOfOne) {
    ThreadLocalPool pool(1, key_of(1), kSession, new_counter());
    auto mine = pool.get();
    EXPECT_EQ(pool.shared_len(), 0u);
    // The address identifies the builder in the comparisons below, across threads and after the
    // loan has ended.
    const PacketBuilder* mine_ptr = &mine.builder();
    // Joined at once, so the main thread's loan is outstanding for the whole life of this thread
    // and the captured references stay valid.
    std::thread([&] {
        auto theirs = pool.get();  // the queue is empty: a fresh builder
        EXPECT_NE(&theirs.builder(), mine_ptr);
        EXPECT_EQ(theirs.builder().session_id(), kSession);
        theirs.give_back();
        EXPECT_EQ(pool.cached_on_this_thread(), 1u);
    }).join();
    // The builder goes to this thread's cache, not back to the queue it came from, so the shared
    // length stays 0.
    mine.give_back();
    EXPECT_EQ(pool.cached_on_this_thread(), 1u);
    EXPECT_EQ(pool.shared_len(), 0u);
    // The next loan on this thread comes from the cache, not the queue.
    EXPECT_EQ(&pool.get().builder(), mine_ptr);
}

TEST(ThreadLocalPool, CacheCapAndFullQueue) {
    ThreadLocalPool pool(1, key_of(1), kSession, new_counter());
    {
        std::vector<ThreadLocalPooledBuilder> loans;
        // The first loan empties the queue of one and the other 17 get fresh builders, since a
        // loan neither waits nor fails when nothing is free.
        for (int i = 0; i < 18; ++i) loans.push_back(pool.get());
        EXPECT_EQ(pool.shared_len(), 0u);
    }  // 16 go to this thread's cache, the 17th to the queue, the 18th finds it full
    EXPECT_EQ(pool.cached_on_this_thread(), ThreadLocalPool::LOCAL_CAPACITY);
    EXPECT_EQ(pool.shared_len(), 1u);
}

TEST(ThreadLocalPool, CachedBuildersDieWithTheirPool) {
    // Declared outside the pool's scope so that its reference count shows which builders are still
    // alive after the pool is gone.
    auto counter = new_counter();
    {
        ThreadLocalPool pool(1, key_of(1), kSession, counter);
        pool.get();  // moves the builder into this thread's cache
        EXPECT_EQ(pool.cached_on_this_thread(), 1u);
    }
    // The two references are this variable and the cached builder. A pool's destructor does not
    // clear the thread's cache, so the builder outlives it for a while.
    EXPECT_EQ(counter.use_count(), 2) << "one builder still cached by this thread";
    // Has a counter of its own, so it adds no reference to the one being watched.
    ThreadLocalPool other(1, key_of(2), 1, new_counter());
    other.get();  // any later use of the cache drops entries of dead pools
    EXPECT_EQ(counter.use_count(), 1);
}
