/*
 * Pins down how a capability announcement is written as JSON, signed, verified, forwarded and read
 * back. The helpers build a repeatable key pair, an unsigned announcement and the start of its
 * expected text, and the tests extend that text by hand so that the writer is compared byte for
 * byte. Signing covers a text rebuilt from the fields, without signature and hop count, so most
 * tests hinge on whether a field is set before or after sign(). Reading is checked both by round
 * trips and by tables of refused input with exact messages. The last test covers the socket
 * address text that announcements carry.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capability/fixtures.hpp"
#include "identity/capability/announcement.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

using namespace kiv::capability;
using kiv::identity::EntityErrorKind;
using kiv::identity::EntityId;
using kiv::identity::EntityKeypair;

namespace {

// Equal seed bytes make the key the same on each run, and a different fill gives a different
// signer. Tests that need two parties, such as 3 and 4, rely on that.
EntityKeypair keypair(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed));
}

// Leaves the announcement unsigned, with no address, hop count 0 and an empty capability set. The
// version, timestamp and lifetime are repeated as literal text in head(), so a change here must be
// made there too.
CapabilityAnnouncement sample(const EntityKeypair& kp) {
    CapabilityAnnouncement a;
    a.node_id = kp.node_id();
    a.entity_id = kp.entity_id();
    a.version = 7;
    a.timestamp_ns = 1'700'000'000'000'000'000ull;
    a.ttl_secs = 300;
    return a;
}

// Stops before the closing brace so that callers can append further members or just "}". Node id,
// entity id and capabilities come from the argument, but the three numbers between them are fixed,
// so the result only fits announcements that keep the values of sample().
std::string head(const CapabilityAnnouncement& a) {
    return R"({"node_id":)" + std::to_string(a.node_id) + R"(,"entity_id":")" + a.entity_id.hex() +
           R"(","version":7,"timestamp_ns":1700000000000000000,"ttl_secs":300,"capabilities":)" +
           to_json(a.capabilities);
}

// Turns the result round: nullopt means the announcement verified, and a value names the kind of
// failure. Both outcomes can then be compared with one EXPECT_EQ.
std::optional<EntityErrorKind> outcome(const CapabilityAnnouncement& a) {
    auto r = a.verify();
    if (r) return std::nullopt;
    return r.error().kind;
}

// 32 bytes that do not decode to a curve point (found among the first few candidates).
EntityId not_a_point() {
    // Tries 2, 3, 4 and so on in the first byte with the other 31 bytes zero, and lets the library
    // decide which encoding is invalid instead of hard-coding one.
    for (int i = 2; i < 256; ++i) {
        std::array<std::uint8_t, 32> b{};
        b[0] = static_cast<std::uint8_t>(i);
        EntityId id(b);
        if (!id.is_valid_point()) return id;
    }
    // A non-fatal failure is used because the function must still return a value; the calling test
    // goes on but is reported as failed.
    ADD_FAILURE() << "no invalid point found";
    return EntityId();
}

}  // namespace

TEST(Announcement, WrittenFormOmitsAbsentTrailingMembers) {
    const auto kp = keypair(1);
    CapabilityAnnouncement a = sample(kp);
    EXPECT_EQ(a.to_bytes(), head(a) + "}");  // six members, the set's brace then ours
    // With no signature and a hop count of 0 there is nothing to leave out, so the signed text
    // equals the sent text.
    EXPECT_EQ(a.signing_bytes(), a.to_bytes());

    // Signing before the address is set would make the signature stale, but this test only
    // compares text and does not verify.
    a.sign(kp);
    a.hop_count = 3;
    a.reflex_addr = SocketAddress::v4({203, 0, 113, 9}, 4433);
    EXPECT_EQ(a.to_bytes(), head(a) + R"(,"signature":")" + kiv::hex::encode(*a.signature) +
                                R"(","hop_count":3,"reflex_addr":"203.0.113.9:4433"})");
    // The address stays in the signed text and follows the capabilities directly, while signature
    // and hop count vanish from it.
    EXPECT_EQ(a.signing_bytes(), head(a) + R"(,"reflex_addr":"203.0.113.9:4433"})");
}

TEST(Announcement, SignatureCoversEverythingButSignatureAndHopCount) {
    const auto kp = keypair(2);
    CapabilityAnnouncement a = sample(kp);
    // The full set and the address are needed by the changes below: one edits models[0], whose
    // loaded flag starts as true, and another dereferences reflex_addr.
    a.capabilities = fixtures::full_set();
    a.reflex_addr = SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9000);
    a.sign(kp);
    EXPECT_EQ(outcome(a), std::nullopt);

    CapabilityAnnouncement fwd = a;
    // Starting from 0, 300 steps go past the 8-bit maximum. A wrapping counter would end at 300 -
    // 256 = 44 instead of 255.
    for (int i = 0; i < 300; ++i) fwd = fwd.forwarded();
    EXPECT_EQ(fwd.hop_count, 255);  // saturates
    EXPECT_EQ(fwd.signing_bytes(), a.signing_bytes());
    EXPECT_EQ(outcome(fwd), std::nullopt);

    // Each entry alters one signed value to something different from what was signed, for example
    // port 9000 to 9001 or the lowest bit of node_id. A new signed field deserves an entry here.
    const std::pair<const char*, std::function<void(CapabilityAnnouncement&)>> changes[] = {
        {"reflex_addr", [](auto& x) { x.reflex_addr->port = 9001; }},
        {"reflex_addr removed", [](auto& x) { x.reflex_addr.reset(); }},
        {"a tag", [](auto& x) { x.capabilities.tags.push_back("new"); }},
        {"a model flag", [](auto& x) { x.capabilities.models[0].loaded = false; }},
        {"version", [](auto& x) { x.version++; }},
        {"ttl", [](auto& x) { x.ttl_secs = 1; }},
        {"node_id", [](auto& x) { x.node_id ^= 1; }},
    };
    for (const auto& [what, change] : changes) {
        // A new copy per entry keeps changes from adding up, so a failure points at one field.
        CapabilityAnnouncement b = a;
        change(b);
        EXPECT_EQ(outcome(b), EntityErrorKind::InvalidSignature) << what;
    }
}

TEST(Announcement, VerifyOutcomes) {
    const auto kp = keypair(3), other = keypair(4);
    CapabilityAnnouncement a = sample(kp);
    EXPECT_EQ(outcome(a), EntityErrorKind::InvalidSignature);  // unsigned
    // The announcement still has no signature here, so two faults are present at once and the
    // result shows which one is reported.
    a.entity_id = not_a_point();
    EXPECT_EQ(outcome(a), EntityErrorKind::InvalidSignature);  // unsigned wins over a bad key
    // Signing succeeds without looking at entity_id and leaves it as it is, so the invalid key
    // only surfaces in verify().
    a.sign(kp);
    EXPECT_EQ(outcome(a), EntityErrorKind::InvalidPublicKey);

    a = sample(kp);
    // The signature is well formed but belongs to another key, while entity_id still names kp.
    // That gives InvalidSignature, not InvalidPublicKey.
    a.sign(other);  // not the announced key
    EXPECT_EQ(outcome(a), EntityErrorKind::InvalidSignature);
    a.sign(kp);     // replaces the signature; the old one is not signed over
    EXPECT_EQ(outcome(a), std::nullopt);
    CapabilityAnnouncement fresh = sample(kp);
    fresh.sign(kp);
    // Equality holds only if signing the same bytes twice gives the same signature and the earlier
    // signature is not part of those bytes.
    EXPECT_EQ(a.signature, fresh.signature);
}

TEST(Announcement, ReadsBackWhatItWrites) {
    const auto kp = keypair(5);
    // The second address uses the highest port and a scope id of 3, so both must survive being
    // written and read.
    const SocketAddress addrs[] = {
        SocketAddress::v4({10, 0, 0, 1}, 1),
        SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 65535, 3),
    };
    for (const auto& addr : addrs) {
        CapabilityAnnouncement a = sample(kp);
        a.capabilities = fixtures::full_set();
        a.reflex_addr = addr;
        // The address has to be set before signing because it is covered. The hop count is set
        // afterwards on purpose and must not disturb verification.
        a.sign(kp);
        a.hop_count = 2;
        auto back = CapabilityAnnouncement::from_bytes(a.to_bytes());
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_EQ(*back, a);
        EXPECT_EQ(back->to_bytes(), a.to_bytes());
        EXPECT_EQ(outcome(*back), std::nullopt);
    }

    // Upper-case hex reads, is written back in lower case and still verifies; null signature is unsigned.
    CapabilityAnnouncement a = sample(kp);
    a.sign(kp);
    std::string text = a.to_bytes();
    std::string upper = a.entity_id.hex();
    // The cast to unsigned char is required because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    text.replace(text.find(a.entity_id.hex()), upper.size(), upper);
    auto up = CapabilityAnnouncement::from_bytes("  " + text + "\n");
    ASSERT_TRUE(up.has_value()) << up.error().display();
    EXPECT_EQ(up->to_bytes(), a.to_bytes());
    // Verification rebuilds the text from the parsed fields, so the letter case in the received
    // text has no influence on the signature.
    EXPECT_EQ(outcome(*up), std::nullopt);

    auto unsigned_ = CapabilityAnnouncement::from_bytes(head(a) + R"(,"signature":null,"reflex_addr":null})");
    ASSERT_TRUE(unsigned_.has_value()) << unsigned_.error().display();
    EXPECT_FALSE(unsigned_->signature.has_value());
    // A missing hop_count reads as 0. An explicit null is refused for this member, unlike for the
    // signature and the address.
    EXPECT_EQ(unsigned_->hop_count, 0);
    EXPECT_FALSE(unsigned_->reflex_addr.has_value());
}

TEST(Announcement, UnknownMembersAreDroppedAndNotCovered) {
    const auto kp = keypair(6);
    CapabilityAnnouncement a = sample(kp);
    // A sender that signs its text with an extra member: the receiver drops the member,
    // rebuilds different bytes and the signature no longer verifies.
    const std::string with_extra = head(a) + R"(,"extra":{"k":[1,2]}})";
    // The signature is made over the exact text with the extra member and its closing brace, so it
    // is valid for that text but not for the rebuilt one.
    const auto sig = kp.sign({reinterpret_cast<const std::uint8_t*>(with_extra.data()), with_extra.size()});
    const std::string sent = head(a) + R"(,"extra":{"k":[1,2]},"signature":")" + kiv::hex::encode(sig) + "\"}";
    auto got = CapabilityAnnouncement::from_bytes(sent);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->signing_bytes(), head(a) + "}");
    EXPECT_EQ(outcome(*got), EntityErrorKind::InvalidSignature);
}

TEST(Announcement, ReaderRefusals) {
    const auto kp = keypair(7);
    CapabilityAnnouncement a = sample(kp);
    a.sign(kp);
    const std::string good = a.to_bytes();
    const std::string id = a.entity_id.hex();
    const std::string sig = kiv::hex::encode(*a.signature);
    // Swaps the first occurrence in the valid signed text. The fragment must be present, since
    // std::string::replace throws std::out_of_range when given npos as position.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The fragment starts with its comma, so cutting it out leaves well-formed JSON and the error
    // concerns the missing field.
    const std::string caps = R"(,"capabilities":)" + to_json(a.capabilities);
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Lengths are chosen to hit one check each: 62 hex digits decode to 31 bytes, 63 cannot be
    // paired at all, and 126 signature digits give 63 bytes. Numbers sit one past their type, as
    // 256 for u8 and 4294967296 for u32.
    const Case cases[] = {
        {"id of 62 digits", replace(id, id.substr(0, 62)), "entity_id must be 32 bytes"},
        {"id of 63 digits", replace(id, id.substr(0, 63)), "Odd number of digits"},
        {"id with a non-hex digit", replace(id, "zz" + id.substr(2)), "Invalid character z at position 0"},
        {"id as number", replace("\"" + id + "\"", "5"), "invalid type: integer `5`, expected a string"},
        {"short signature", replace(sig, sig.substr(0, 126)), "signature must be 64 bytes"},
        {"hop_count 256", replace(R"("ttl_secs":300)", R"("ttl_secs":300,"hop_count":256)"),
         "invalid value: integer `256`, expected u8"},
        {"hop_count null", replace(R"("ttl_secs":300)", R"("ttl_secs":300,"hop_count":null)"),
         "invalid type: null, expected u8"},
        {"ttl beyond u32", replace(R"("ttl_secs":300)", R"("ttl_secs":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {"no capabilities", replace(caps, ""), "missing field `capabilities`"},
        {"no node_id nor version", [&] {
             // Two fields are gone but only node_id, the first in written order, is reported. The
             // 12 is the length of "version":7, with quotes and comma.
             std::string t = replace(R"("node_id":)" + std::to_string(a.node_id) + ",", "");
             return t.replace(t.find(R"("version":7,)"), 12, "");
         }(),
         "missing field `node_id`"},
        {"duplicate version", replace(R"("version":7,)", R"("version":7,"version":8,)"), "duplicate field `version`"},
        {"array of eight", "[1,\"" + id + "\",7,0,0," + to_json(a.capabilities) + ",null,0]",
         "invalid length 8, expected struct CapabilityAnnouncement with 9 elements"},
        {"not an object", "42", "invalid type: integer `42`, expected struct CapabilityAnnouncement"},
        // The lexer stops at a NUL; what follows must not slip through unsigned.
        {"NUL and a second object", good + std::string(1, '\0') + R"({"node_id":666,"evil":true})",
         std::string(kiv::json::kNulAfterValue)},
    };
    for (const auto& c : cases) {
        auto r = CapabilityAnnouncement::from_bytes(c.text);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    const std::string unsigned_text = sample(kp).to_bytes();
    // Among the refused forms are a port one past 65535, a leading zero in an octet, an IPv6
    // address without brackets, a scope that is not a number and a host name.
    for (const char* addr : {"[::1]", "1.2.3.4", "1.2.3.4:65536", "01.2.3.4:1", "::1:80", "[::1%x]:1", "[::1]:", "host:80"}) {
        std::string t = unsigned_text;
        // Inserting before the last character puts the member inside the outer object, just ahead
        // of its closing brace.
        t.insert(t.size() - 1, std::string(R"(,"reflex_addr":")") + addr + "\"");
        auto r = CapabilityAnnouncement::from_bytes(t);
        ASSERT_FALSE(r.has_value()) << addr;
        EXPECT_EQ(r.error().message, "invalid socket address syntax") << addr;
    }
    // The array form with all nine values reads.
    auto arr = CapabilityAnnouncement::from_bytes("[1,\"" + id + "\",7,0,0," + to_json(a.capabilities) +
                                                  ",null,4,\"[::1]:5\"]");
    ASSERT_TRUE(arr.has_value()) << arr.error().display();
    // Array values are taken by position: null stands in the signature's place, 4 is the eighth
    // value and the address the ninth.
    EXPECT_EQ(arr->hop_count, 4);
    EXPECT_EQ(arr->reflex_addr->to_string(), "[::1]:5");
}

TEST(SocketAddressText, Rfc5952FormsAndParsing) {
    using B = std::array<std::uint8_t, 16>;
    // Splits each 16-bit group into two bytes, high byte first, so 0x2001 becomes 0x20, 0x01 and
    // the cases can be written like the printed address.
    auto words = [](std::array<std::uint16_t, 8> w) {
        B b{};
        for (int i = 0; i < 8; ++i) {
            b[2 * i] = static_cast<std::uint8_t>(w[i] >> 8);
            b[2 * i + 1] = static_cast<std::uint8_t>(w[i]);
        }
        return b;
    };
    struct Case {
        SocketAddress addr;
        const char* text;
    };
    // The longest run of zero groups is shortened: 2001:0:0:1:0:0:0:1 loses its run of three, not
    // that of two. On a tie the first run goes, and single zeros stay. Scope 0 is not written,
    // while 42 becomes %42.
    const Case cases[] = {
        {SocketAddress::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
        {SocketAddress::v4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"},
        {SocketAddress::v6(words({0, 0, 0, 0, 0, 0, 0, 1}), 80), "[::1]:80"},
        {SocketAddress::v6(words({0, 0, 0, 0, 0, 0, 0, 0}), 80), "[::]:80"},
        {SocketAddress::v6(words({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 1), "[2001:db8::1:0:0:1]:1"},
        {SocketAddress::v6(words({0x2001, 0, 0, 1, 0, 0, 0, 1}), 1), "[2001:0:0:1::1]:1"},
        {SocketAddress::v6(words({1, 0, 1, 0, 1, 0, 1, 0}), 1), "[1:0:1:0:1:0:1:0]:1"},
        {SocketAddress::v6(words({0xABCD, 0x0DB8, 0, 0, 0, 0, 0, 0}), 1), "[abcd:db8::]:1"},
        {SocketAddress::v6(words({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), 7), "[::ffff:1.2.3.4]:7"},
        {SocketAddress::v6(words({0, 0, 0, 0, 0, 0, 1, 0}), 7), "[::1:0]:7"},  // not written as dotted
        {SocketAddress::v6(words({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 7, 0), "[fe80::1]:7"},
        {SocketAddress::v6(words({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 7, 42), "[fe80::1%42]:7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.addr.to_string(), c.text);
        EXPECT_EQ(SocketAddress::parse(c.text), c.addr) << c.text;
    }
}
