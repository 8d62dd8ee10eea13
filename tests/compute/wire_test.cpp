/*
 * Checks the migration messages' byte form from both sides: structured messages are encoded and
 * read back, and hand-built bytes are compared with the encoder's output or fed to the decoder.
 * RawBuilder writes the expected or broken bytes without going through the encoder, so an error
 * shared by encoder and decoder still shows against it. decode_error turns a refusal into its
 * text, which the tables compare word for word; a reworded message or a changed order of checks
 * therefore fails here. The last test does the same for the two printed forms of MigrationError
 * and for the phase names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compute/wire.hpp"

using namespace kiv;
using namespace kiv::compute;

namespace {

using Raw = std::vector<std::uint8_t>;

// Raw message bytes written field by field.
struct RawBuilder {
    // The one buffer that every call in a chain extends; a writer made by w() lives for a single
    // call and keeps no position between calls, which is why zeros() can resize the buffer
    // directly.
    Raw out;
    ByteWriter w() { return ByteWriter(out); }
    RawBuilder& u8(std::uint8_t v) { return w().u8(v), *this; }
    RawBuilder& u16(std::uint16_t v) { return w().u16(v), *this; }
    RawBuilder& u32(std::uint32_t v) { return w().u32(v), *this; }
    RawBuilder& u64(std::uint64_t v) { return w().u64(v), *this; }
    // Writes the characters alone, with no length before them. Callers put the length field first
    // themselves, which lets a case claim 5 bytes and supply 4.
    RawBuilder& text(std::string_view s) {
        return w().bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), *this;
    }
    RawBuilder& zeros(std::size_t n) { return out.resize(out.size() + n), *this; }
    // Returns a copy, so the bytes outlive the temporary builder that a chain such as
    // RawBuilder{}.u8(1).done() starts from.
    Raw done() { return out; }
};

// Gives each link field a different value, so that two fields swapped by the codec would not
// compare equal: seq 1 yields 0xAA01, 0xF0F0, 1 and 0x1235. The last number needs more than 32
// bits, so a narrowed field would show too.
CausalEvent event(std::uint64_t seq, std::string_view payload) {
    return {Bytes::copy_from(payload), CausalLink{0xAA00 + seq, 0xF0F0, seq, 0x1234 ^ seq}, 1'700'000'000'000'000'000 + seq};
}

// Bytes that decode after all give "<decoded>", which equals no expected text, so the caller's
// comparison fails without reading an error that isn't there. The kind check is not fatal, and the
// text is still returned and compared when it fails.
std::string decode_error(const Raw& bytes) {
    auto m = wire::decode(bytes);
    if (m) return "<decoded>";
    EXPECT_EQ(m.error().kind, MigrationErrorKind::StateFailed);
    return m.error().text;
}

}  // namespace

TEST(MigrationWire, EveryKindRoundTrips) {
    const std::uint64_t o = 0x0123456789ABCDEFull;
    std::vector<CausalEvent> many;
    // Payloads of 3, 6, 9, 12 and 15 bytes, each of its own letter from b to f: uneven lengths
    // make a wrong step from one event to the next visible.
    for (std::uint64_t i = 1; i <= 5; ++i) many.push_back(event(i, std::string(i * 3, static_cast<char>('a' + i))));
    // Covers all ten kinds, several in their extreme forms: an empty chunk and one of exactly the
    // maximum size, the last index of a three-chunk snapshot, an empty failure text and one with a
    // two-byte character, and event lists of none, one and five.
    const MigrationMessage cases[] = {
        msg::TakeSnapshot{o, 77},
        msg::SnapshotReady{o, 9, 0, 1, {}},
        msg::SnapshotReady{o, 9, 2, 3, Bytes::copy_from(std::string(MAX_SNAPSHOT_CHUNK_SIZE, 'x'))},
        msg::RestoreComplete{o, 9},
        msg::ReplayComplete{o, UINT64_MAX},
        msg::CutoverNotify{o, 78},
        msg::CleanupComplete{o},
        msg::MigrationFailed{o, MigrationFailureReason::not_ready()},
        msg::MigrationFailed{o, MigrationFailureReason::factory_not_found()},
        msg::MigrationFailed{o, MigrationFailureReason::migration_unsupported()},
        msg::MigrationFailed{o, MigrationFailureReason::state_failed("restore failed: \xc3\xa9tat")},
        msg::MigrationFailed{o, MigrationFailureReason::state_failed("")},
        msg::MigrationFailed{o, MigrationFailureReason::reserved_no_payload()},
        msg::MigrationFailed{o, MigrationFailureReason::identity_transport_failed("no key")},
        msg::MigrationFailed{o, MigrationFailureReason::not_ready_timeout(200)},
        msg::BufferedEvents{o, {}},
        msg::BufferedEvents{o, {event(1, "")}},
        msg::BufferedEvents{o, many},
        msg::ActivateTarget{o},
        msg::ActivateAck{o, 12},
    };
    for (const auto& m : cases) {
        auto bytes = wire::encode(m);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
        // The type byte is the variant's index, so the order of the alternatives in
        // MigrationMessage is part of the wire format. Moving one would change the numbers that
        // peers read.
        EXPECT_EQ((*bytes)[0], m.index());
        // The mesh reads the kind and the daemon of the codec's every message by the envelope.
        EXPECT_EQ(mesh::read_migration_prefix(*bytes), (mesh::MigrationPrefix{static_cast<std::uint8_t>(m.index()), o}))
            << "kind " << m.index();
        auto back = wire::decode(*bytes);
        ASSERT_TRUE(back.has_value()) << "kind " << m.index() << ": " << back.error().display();
        EXPECT_EQ(*back, m) << "kind " << m.index();
        // Peers may pad: whatever follows a complete message is ignored.
        bytes->insert(bytes->end(), 30, 0xEE);
        auto padded = wire::decode(*bytes);
        ASSERT_TRUE(padded.has_value());
        EXPECT_EQ(*padded, m) << "padded kind " << m.index();
    }
}

TEST(MigrationWire, LayoutIsLittleEndianAtFixedOffsets) {
    // Every byte of the two 64-bit values differs, so a swapped field or a reversed byte order
    // can't pass. The header takes 1 + 8 + 8 + 4 + 4 + 4 = 29 bytes, and the three payload bytes
    // follow it.
    auto ready = wire::encode(msg::SnapshotReady{0x0102030405060708, 0x1112131415161718, 2, 3, Bytes::copy_from("hey")});
    EXPECT_EQ(*ready, RawBuilder{}
                          .u8(1)
                          .u64(0x0102030405060708)
                          .u64(0x1112131415161718)
                          .u32(2)
                          .u32(3)
                          .u32(3)
                          .text("hey")
                          .done());
    EXPECT_EQ((*ready)[1], 0x08);  // least significant byte first

    // An event is four 64-bit link fields, a 32-bit payload length, the payload and then a 64-bit
    // number. The number comes after the payload, so its offset depends on the length; without a
    // payload an event takes 32 + 4 + 8 = 44 bytes.
    auto buffered = wire::encode(msg::BufferedEvents{5, {CausalEvent{Bytes::copy_from("p"), {1, 2, 3, 4}, 6}}});
    EXPECT_EQ(*buffered,
              RawBuilder{}.u8(7).u64(5).u32(1).u64(1).u64(2).u64(3).u64(4).u32(1).text("p").u64(6).done());

    // A reason with text carries a 16-bit length after its code, while the timeout reason below
    // carries a single byte and no length.
    auto failed = wire::encode(msg::MigrationFailed{5, MigrationFailureReason::state_failed("no")});
    EXPECT_EQ(*failed, RawBuilder{}.u8(6).u64(5).u16(3).u16(2).text("no").done());
    auto timeout = wire::encode(msg::MigrationFailed{5, MigrationFailureReason::not_ready_timeout(9)});
    EXPECT_EQ(*timeout, RawBuilder{}.u8(6).u64(5).u16(6).u8(9).done());
}

TEST(MigrationWire, MalformedInputsGiveExactTexts) {
    const std::uint64_t o = 42;
    // The lambdas return by value: the chain ends in a reference to a temporary, and the deduced
    // return type copies the builder before that temporary is gone. Each case can then append its
    // own tail.
    auto ready = [&](std::uint32_t index, std::uint32_t total, std::uint32_t len) {
        return RawBuilder{}.u8(1).u64(o).u64(7).u32(index).u32(total).u32(len);
    };
    auto failed = [&](std::uint16_t code) { return RawBuilder{}.u8(6).u64(o).u16(code); };
    auto buffered = [&](std::uint32_t count) { return RawBuilder{}.u8(7).u64(o).u32(count); };
    struct Case {
        Raw bytes;
        std::string text;
    };
    // Some rows hold several faults to pin which is named first: ready(0, 0, 9000) has no chunks,
    // an oversized length and no payload, and the chunk total is reported. In the last row 88
    // bytes follow the count, so 88 / 44 = 2 events pass the bound; the first then uses 32 + 4 +
    // 40 + 8 = 84 bytes, and the 4 left are too few for the second.
    const Case cases[] = {
        {{}, "empty message"},
        {{10}, "unknown message type: 10"},
        {{255, 0, 0}, "unknown message type: 255"},
        {RawBuilder{}.u8(1).zeros(27).done(), "truncated SnapshotReady"},
        {RawBuilder{}.u8(6).zeros(9).done(), "truncated MigrationFailed header"},
        {RawBuilder{}.u8(7).zeros(11).done(), "truncated BufferedEvents"},
        // SnapshotReady header checks, in order.
        {ready(0, 0, 9000).done(), "SnapshotReady: total_chunks must be >= 1"},
        {ready(0, 700001, 9000).done(), "SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)"},
        {ready(3, 3, 9000).done(), "SnapshotReady: chunk_index 3 out of range for total_chunks 3"},
        {ready(0, 700000, 7001).zeros(7001).done(), "SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
        {ready(0, 2, 10).zeros(9).done(), "truncated snapshot payload"},
        {ready(1, 2, 0xFFFFFFFF).done(), "SnapshotReady: chunk len 4294967295 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
        // Failure reasons.
        {failed(6).done(), "truncated NotReadyTimeout attempts field"},
        {failed(7).done(), "unknown MigrationFailureReason code 7"},
        {failed(0xFFFF).done(), "unknown MigrationFailureReason code 65535"},
        {failed(3).u8(1).done(), "truncated StateFailed message length prefix"},
        {failed(5).done(), "truncated IdentityTransportFailed message length prefix"},
        {failed(3).u16(5).text("abcd").done(), "truncated StateFailed message body"},
        {failed(5).u16(3).text("ab\xff").done(),
         "IdentityTransportFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
        {failed(3).u16(4).text("a\xe2\x82x").done(),
         "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 1"},
        {failed(3).u16(3).text("ok\xc3").done(),
         "StateFailed message is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
        // Event counts are bounded by what the bytes can hold, before anything is reserved.
        {buffered(1).done(),
         "BufferedEvents: count 1 exceeds bound (remaining=0, min_event_size=44, max_possible=0, hard_cap=1000000)"},
        {buffered(0xFFFFFFFF).zeros(100).done(),
         "BufferedEvents: count 4294967295 exceeds bound (remaining=100, min_event_size=44, max_possible=2, "
         "hard_cap=1000000)"},
        {buffered(1).zeros(32).u32(1).zeros(8).done(), "truncated event payload"},
        {buffered(1).zeros(32).u32(0xFFFFFFFF).zeros(8).done(), "truncated event payload"},
        {buffered(2).zeros(32).u32(40).zeros(52).done(), "truncated buffered event"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.text);

    // Each kind one byte short of its minimum.
    const std::pair<std::size_t, std::string> minimums[] = {
        {17, "truncated TakeSnapshot"},   {29, "truncated SnapshotReady"},   {17, "truncated RestoreComplete"},
        {17, "truncated ReplayComplete"}, {17, "truncated CutoverNotify"},   {9, "truncated CleanupComplete"},
        {11, "truncated MigrationFailed header"}, {13, "truncated BufferedEvents"},
        {9, "truncated ActivateTarget"},  {17, "truncated ActivateAck"},
    };
    // The type byte indexes the table, so its rows must stay in wire order. The bodies are all
    // zeros: a SnapshotReady of 28 bytes also has a chunk total of zero, yet the length is what
    // gets reported.
    for (std::uint8_t type = 0; type < 10; ++type) {
        Raw short_by_one(minimums[type].first - 1, 0);
        short_by_one[0] = type;
        EXPECT_EQ(decode_error(short_by_one), minimums[type].second);
    }
}

TEST(MigrationWire, SmallestValidFormsOfTheOddKinds) {
    // Nine bytes are a CleanupComplete; more are ignored.
    auto cleanup = wire::decode(RawBuilder{}.u8(5).u64(99).done());
    ASSERT_TRUE(cleanup.has_value());
    EXPECT_EQ(*cleanup, MigrationMessage(msg::CleanupComplete{99}));
    auto reserved = wire::decode(RawBuilder{}.u8(6).u64(99).u16(4).done());
    ASSERT_TRUE(reserved.has_value());
    EXPECT_EQ(std::get<msg::MigrationFailed>(*reserved).reason, MigrationFailureReason::reserved_no_payload());
    // A count of zero in the 13-byte minimum is a valid, empty list and not a truncated message.
    auto none = wire::decode(RawBuilder{}.u8(7).u64(99).u32(0).done());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(std::get<msg::BufferedEvents>(*none).events.empty());
}

TEST(MigrationWire, EncoderRefusesTextsBeyondTheirLengthField) {
    // 65535 is the largest length that the 16-bit field can hold. The total is the 11-byte header,
    // 2 bytes of length and the text.
    auto at_limit = wire::encode(msg::MigrationFailed{1, MigrationFailureReason::state_failed(std::string(65535, 'a'))});
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size(), 11u + 2 + 65535);
    // One byte more must be refused: cut to 16 bits, 65536 would be written as 0, and the reader
    // would take the text for padding. Both reasons that carry text are tried.
    for (auto reason : {MigrationFailureReason::state_failed(std::string(65536, 'a')),
                        MigrationFailureReason::identity_transport_failed(std::string(65536, 'a'))}) {
        auto over = wire::encode(msg::MigrationFailed{1, reason});
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error(), MigrationError::state_failed("failure reason message length 65536 exceeds u16::MAX"));
    }
}

TEST(MigrationError, DisplayAndDebugForms) {
    using P = MigrationPhase;
    struct Case {
        MigrationError e;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {MigrationError::daemon_not_found(42), "daemon 0x2a not found", "DaemonNotFound(42)"},
        {MigrationError::target_unavailable(255), "target node 0xff unavailable", "TargetUnavailable(255)"},
        {MigrationError::no_target_available(), "no candidate node satisfies the daemon's capability requirements",
         "NoTargetAvailable"},
        {MigrationError::state_failed("a\"b"), "state operation failed: a\"b", R"(StateFailed("a\"b"))"},
        {MigrationError::state_failed("back\\slash\nline\ttab\x01\x7f\xc2\x85 \xc3\xa9'"),
         "state operation failed: back\\slash\nline\ttab\x01\x7f\xc2\x85 \xc3\xa9'",
         "StateFailed(\"back\\\\slash\\nline\\ttab\\u{1}\\u{7f}\\u{85} \xc3\xa9'\")"},
        {MigrationError::already_migrating(0xABC), "daemon 0xabc already migrating", "AlreadyMigrating(2748)"},
        {MigrationError::wrong_phase(P::Snapshot, P::Replay), "wrong migration phase: expected Snapshot, got Replay",
         "WrongPhase { expected: Snapshot, got: Replay }"},
        {MigrationError::snapshot_too_large(1, 2), "snapshot too large: 1 bytes exceeds max 2 bytes",
         "SnapshotTooLarge { size: 1, max: 2 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
    const char* names[] = {"Snapshot", "Transfer", "Restore", "Replay", "Cutover", "Complete"};
    // Ties each name to its phase's numeric value, 0 to 5, so reordering the enumerators fails
    // here.
    for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(phase_name(static_cast<P>(i)), names[i]);
}
