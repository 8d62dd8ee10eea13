// Writes the seed corpora of the fuzz harnesses into fuzz/corpus/<name>/seed-*, each made by the
// library's own writers where it has one:  fuzz_write_seeds <fuzz/corpus directory>
// Seeds are committed; rerun this after changing a wire format, and keep crash inputs apart
// (they are not named seed-*).
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "adapter/redis/resp.hpp"
#include "compute/bindings.hpp"
#include "compute/snapshot.hpp"
#include "compute/wire.hpp"
#include "consumer/cursor.hpp"
#include "identity/capability/announcement.hpp"
#include "identity/capability/capability.hpp"
#include "identity/capability/proximity.hpp"
#include "identity/entity.hpp"
#include "identity/envelope.hpp"
#include "identity/token.hpp"
#include "mesh/membership.hpp"
#include "transport/builder.hpp"
#include "transport/handshake.hpp"
#include "transport/packet.hpp"
#include "util/bytes.hpp"

namespace {

namespace fs = std::filesystem;
// Set by main before the first seed is written; write() reads it, so the seed functions take no
// directory argument.
fs::path root;

using ByteVec = std::vector<std::uint8_t>;

// Makes the harness's directory when it is not there yet and truncates, so a rerun replaces a seed
// in place. Within one harness two seeds must not share a name, or the later one overwrites the
// earlier. write("noise", "first", ...) ends up in noise/seed-first under root.
void write(const std::string& harness, const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path dir = root / harness;
    fs::create_directories(dir);
    std::ofstream out(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// The view's length decides what is written: NULs inside a std::string are kept, which the filter
// seeds need for their separator, and a literal's terminator is left out.
void write(const std::string& harness, const std::string& name, std::string_view text) {
    write(harness, name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The parts are borrowed views, copied before the call returns. Temporaries such as ByteVec(48, 0)
// in a caller's braces live until the end of that full expression, which is long enough.
ByteVec cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    ByteVec v;
    for (auto p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}
// Views the value's own bytes in host order and copies nothing, so v must outlive the span. On a
// little-endian machine an int16 of 5 gives 05 00.
template <class T>
std::span<const std::uint8_t> raw(const T& v) {
    return {reinterpret_cast<const std::uint8_t*>(&v), sizeof v};
}

// Gives key material that is the same on each run. It returns by value, so a span over the result
// may be used only within the same expression, as the callers here do.
std::array<std::uint8_t, 32> filled(std::uint8_t b) {
    std::array<std::uint8_t, 32> a{};
    a.fill(b);
    return a;
}

// Puts at least one entry in the GPU, runtime, model, tool and tag fields and sets one limit, so
// an encoder has something to write for each. capability() uses one such set for the JSON seed,
// the announcement and the pingwave advertisement.
kiv::capability::CapabilitySet sample_set() {
    using namespace kiv::capability;
    CapabilitySet s;
    s.hardware.cpu_cores = 8;
    s.hardware.cpu_threads = 16;
    s.hardware.memory_mb = 32768;
    GpuInfo gpu;
    gpu.vendor = GpuVendor::Nvidia;
    gpu.model = "g1";
    gpu.vram_mb = 24576;
    s.hardware.gpu = gpu;
    s.software.os = "linux";
    s.software.runtimes = {{"python", "3.11"}};
    ModelCapability m;
    m.model_id = "m-1";
    m.family = "fam";
    m.modalities = {Modality::Text};
    s.models = {m};
    ToolCapability t;
    t.tool_id = "t-1";
    t.name = "tool";
    t.version = "1";
    t.requires_ = {"x"};
    s.tools = {t};
    s.tags = {"a", "b"};
    s.limits.max_batch_size = 4;
    return s;
}

void config() {
    write("config", "empty", "{}");
    write("config", "bus", R"({"num_shards":4,"ring_buffer_capacity":1024,"backpressure_mode":"DropOldest"})");
    // The mode comes in three shapes over these seeds: a plain name, an object carrying a rate,
    // and a snake_case name.
    write("config", "sample", R"({"backpressure_mode":{"Sample":{"rate":5}}})");
    write("config", "snake", R"({"backpressure_mode":"fail_producer","num_shards":1})");
    write("config", "redis",
          R"({"redis":{"url":"redis://127.0.0.1:6379/0","prefix":"p","max_stream_len":100,"pipeline_size":10}})");
    // The raw string is closed and reopened around the two keys: 64 hex digits each, which is 32
    // bytes.
    write("config", "kiv",
          R"({"kiv":{"bind_addr":"127.0.0.1:5000","peer_addr":"[::1]:5001","psk":")" + std::string(64, 'a') +
              R"(","peer_public_key":")" + std::string(64, 'b') + R"(","reliability":"light"}})");
}

void ingest_and_poll() {
    write("ingest", "object", R"({"user":{"id":7,"tags":["a","b"]},"ok":true,"x":1.5})");
    write("ingest", "batch", R"([{"a":1},"text",[1,2,3],null,-4])");
    // The backslashes are doubled so that the file holds JSON escapes rather than UTF-8. The
    // second character is a surrogate pair, whose halves a decoder must join into one code point,
    // U+1F600.
    write("ingest", "string", "\"\\u00e9\\ud83d\\ude00\"");
    kiv::consumer::CompositeCursor c;
    // Shards 0 and 2 both exist on the poll_request harness's bus, which has three shards; shard 1
    // is left out, so the cursor has a gap.
    c.set(0, "1700000000000-0");
    c.set(2, "1700000000001-5");
    write("poll_request", "default", "{}");
    write("poll_request", "limit", R"({"limit":2})");
    write("poll_request", "cursor", R"({"limit":10,"cursor":")" + c.encode() + "\"}");
    // That harness gives the same text to kiv_poll as the request and to kiv_poll_ex as the
    // cursor. The bare cursor suits the second call, the JSON seeds above the first. For those the
    // kiv_poll_ex limit is 123, the code of their opening brace.
    write("poll_request", "cursor_only", c.encode());
    write("cursor", "two", c.encode());
    kiv::consumer::CompositeCursor one;
    // 65535 is the largest shard number that fits in 16 bits.
    one.set(65535, "0-1");
    write("cursor", "last_shard", one.encode());
    write("cursor", "empty", kiv::consumer::CompositeCursor{}.encode());
}

void filter() {
    // The filter comes first, then a NUL, then the event. The std::string is needed because a NUL
    // inside a plain literal would end the text there.
    write("filter", "eq", std::string(R"({"path":"a.b","value":1})") + '\0' + R"({"a":{"b":1}})");
    write("filter", "and_or_not",
          std::string(R"({"$and":[{"$eq":["x",true]},{"$or":[{"$not":{"path":"y.0","value":"s"}},{"$eq":{"path":"","value":null}}]}]})") +
              '\0' + R"({"x":true,"y":["s",2]})");
}

void redis() {
    std::string cmd;
    kiv::redis::CommandWriter w(cmd);
    // The writer puts the encoded command into cmd, so cmd must be filled here before the seed
    // below is made from it.
    w.command(std::string_view("XADD"), std::string_view("kiv:0"), std::string_view("*"), std::string_view("e"),
              std::string_view("{\"a\":1}"));
    // One each of simple string, error, integer, null bulk string, null array and bulk string,
    // back to back, so the reader must find where each ends.
    std::string replies = "+OK\r\n-ERR no\r\n:42\r\n$-1\r\n*-1\r\n$5\r\nhello\r\n";
    // What XRANGE returns: entries of [id, [field, value]].
    std::string xrange = "*2\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\ne\r\n$7\r\n{\"a\":1}\r\n*2\r\n$3\r\n1-1\r\n*0\r\n";
    // The first byte is the harness's piece size less one: 3 feeds the reader 4 bytes at a time,
    // so tokens are split between feeds.
    write("redis_reply", "command", "\x03" + cmd);
    write("redis_reply", "simple", "\x07" + replies);
    // A zero byte means pieces of one byte, so the reader has to stop and resume at each position.
    // It is built as a std::string because a literal starting with NUL would convert to an empty
    // one.
    write("redis_reply", "xrange", std::string(1, '\0') + xrange);
    // The RESP3 types: null, boolean, double, map, set and push. The underscore is no hex digit,
    // so the \x10 escape ends before it, and the pieces are 17 bytes.
    write("redis_reply", "resp3", "\x10_\r\n#t\r\n,1.5\r\n%1\r\n+k\r\n:1\r\n~1\r\n:2\r\n>2\r\n+m\r\n+n\r\n");
}

void packet() {
    using namespace kiv::transport;
    const Key key(std::span<const std::uint8_t, 32>(filled(3)));
    // A new counter starting at 0 on each run, not one shared with another builder.
    PacketBuilder b(key, 77, std::make_shared<std::atomic<std::uint64_t>>(0));
    const std::vector<kiv::Bytes> events{kiv::Bytes::copy_from(std::string_view("one")),
                                         kiv::Bytes::copy_from(std::string_view("{\"two\":2}"))};
    const kiv::Bytes p = b.build(9, 1, events, 0);
    write("packet", "data", std::span<const std::uint8_t>(p.data(), p.size()));
    // The body is 32 filler bytes, not a Noise message: the packet harness parses the datagram and
    // never runs a handshake on it.
    const kiv::Bytes h = b.build_handshake(filled(9));
    write("packet", "handshake", std::span<const std::uint8_t>(h.data(), h.size()));
    // Frames as a decrypted payload holds them.
    ByteVec frames;
    for (const auto& e : events) {
        const std::uint32_t n = static_cast<std::uint32_t>(e.size());
        // Both calls view the same n, so begin and end belong to one range. On a little-endian
        // machine "one" becomes 03 00 00 00 and its three letters.
        frames.insert(frames.end(), raw(n).begin(), raw(n).end());
        frames.insert(frames.end(), e.data(), e.data() + e.size());
    }
    // The harness also reads its whole input as a payload, so this seed needs no packet header to
    // reach the frame reader. Its two events hold 3 + 9 = 12 bytes of the 20 written, within the
    // harness's bound.
    write("packet", "frames", frames);
}

void cipher() {
    // Counters in and out of order, a replay, outside ciphertext, and sealed payloads.
    ByteVec ops;
    // Adds the operation byte and its argument with no length between them, so an argument of the
    // wrong width would shift all that follows.
    auto add = [&](std::uint8_t op, std::span<const std::uint8_t> arg) {
        ops.push_back(op);
        ops.insert(ops.end(), arg.begin(), arg.end());
    };
    // The width matters because raw() copies the whole object: as int16, -3 is the two bytes FD FF
    // on a little-endian machine.
    const std::int16_t forward = 5, back = -3, same = -1;
    add(0, raw(forward));
    add(0, raw(back));
    add(0, raw(same));
    add(0, raw(same));
    const std::uint64_t far = 1ull << 40;
    add(1, raw(far));
    // The first byte, 20, equals the number of plaintext bytes appended after it; the next sealed
    // operation does the same with 8. Changing one without the other would make the following
    // bytes read differently.
    const std::array<std::uint8_t, 3> sealed_plain{20, 0, 0};
    add(3, sealed_plain);
    ops.insert(ops.end(), 20, 'p');
    const std::array<std::uint8_t, 3> sealed_flip{8, 2, 1};
    add(3, sealed_flip);
    ops.insert(ops.end(), 8, 'q');
    // 61 bytes, all zero but the last, which holds 16, the count of 0xEE bytes that follow: 77
    // bytes in all after the operation byte.
    ByteVec outside(8 + 52 + 1, 0);
    outside.back() = 16;
    outside.insert(outside.end(), 16, 0xEE);
    add(2, outside);
    write("cipher_open", "ops", ops);
}

void noise() {
    using namespace kiv::transport;
    // Secret, pre-shared key and prologue must stay equal to the constants in the noise harness.
    // With any of them different, the first message written below would be refused there.
    std::array<std::uint8_t, 32> responder_secret{};
    for (std::size_t i = 0; i < 32; ++i) responder_secret[i] = static_cast<std::uint8_t>(0x40 + i);
    std::array<std::uint8_t, 32> psk{};
    for (std::size_t i = 0; i < 32; ++i) psk[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::array<std::uint8_t, 5> prologue{'f', 'u', 'z', 'z', '!'};
    const auto keys = StaticKeypair::from_secret_key(responder_secret);
    auto i = NoiseHandshake::initiator_with_prologue(psk, keys.public_key, prologue);
    auto r = NoiseHandshake::responder_with_prologue(keys, psk, prologue);
    // The order is fixed by the handshake: the responder has to read the first message before it
    // can write the answer.
    auto m1 = i->write_message();
    (void)r->read_message(*m1);
    auto m2 = r->write_message();
    // The harness picks its case from the first byte modulo 4, so these four values reach all its
    // cases.
    const std::array<std::uint8_t, 1> mode0{0}, mode1{1}, mode2{2}, mode3{3};
    write("noise", "first", cat({mode0, *m1}));
    write("noise", "answer", cat({mode1, *m2}));
    // The harness XORs the input over the genuine message, so zeros change nothing and the message
    // must be accepted. 48 bytes cover a 32-byte ephemeral key and a 16-byte tag.
    write("noise", "first_unchanged", cat({mode2, ByteVec(48, 0)}));
    // Mode 3 with one changed byte: 0x80 flips the top bit of the answer's first byte. The harness
    // expects a refusal, then acceptance of the genuine answer.
    const std::array<std::uint8_t, 2> flip{3, 0x80};
    write("noise", "answer_changed", flip);
    // One byte more than a 48-byte answer. The harness appends the excess, and a longer message
    // counts as changed even though the added byte is zero.
    write("noise", "answer_longer", cat({mode3, ByteVec(49, 0)}));
}

void identity() {
    using namespace kiv::identity;
    const auto issuer = EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(filled(1)));
    const auto subject = EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(filled(2)));
    // The issue time is a constant rather than the clock, so the token's times do not depend on
    // when the seeds are written.
    auto t = PermissionToken::try_issue_at(1'700'000'000, issuer, subject.entity_id(),
                                           TokenScope::kPublish | TokenScope::kSubscribe, 0x1234, 3600, 2);
    write("token", "issued", t->to_bytes());
    // The subject of the first token is the one who delegates, so its keypair is passed here, and
    // the scope narrows from publish and subscribe to publish.
    auto d = PermissionToken::delegate(*t, subject, issuer.entity_id(), TokenScope::kPublish);
    if (d) write("token", "delegated", d->to_bytes());

    // The harness's own target key and source seed, so the genuine form opens.
    kiv::Secret<32> target_secret;
    std::array<std::uint8_t, 32> head_link{};
    for (std::size_t i = 0; i < 32; ++i) {
        // The product is cut to one byte: i = 14 gives 0xFF, and i = 15 gives 0x110, stored as
        // 0x10.
        target_secret.span()[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
        head_link[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    }
    std::array<std::uint8_t, 32> target_pub{};
    // libsodium derives the X25519 public key from the secret; seal() is given just this public
    // half.
    crypto_scalarmult_base(target_pub.data(), target_secret.span().data());
    const auto source = EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(filled(0x5A)));
    auto e = IdentityEnvelope::seal(source, target_pub, head_link);
    const std::array<std::uint8_t, 1> mode0{0}, mode1{1};
    write("envelope", "sealed", cat({mode0, e->to_bytes()}));
    write("envelope", "genuine", cat({mode1, ByteVec(209, 0)}));
    const std::array<std::uint8_t, 2> changed{1, 2};
    write("envelope", "version_changed", changed);
}

void capability() {
    using namespace kiv::capability;
    const auto set = sample_set();
    write("capability", "set", to_json(set));
    write("capability", "empty_set", to_json(CapabilitySet{}));
    const auto key = kiv::identity::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(filled(4)));
    auto ann = CapabilityAnnouncement::create(42, key.entity_id(), 3, 60, set, SocketAddress::parse("10.0.0.1:7000"));
    write("capability", "unsigned", ann.to_bytes());
    // Signing changes ann in place, so the unsigned seed has to be written before this and the
    // forwarded one is made from the signed form.
    ann.sign(key);
    write("capability", "signed", ann.to_bytes());
    write("capability", "forwarded", ann.forwarded().to_bytes());

    ProximityId local{}, other{};
    // The pingwave harness uses 1 for its own id and 2 to 5 for neighbours, so 9 collides with
    // none of them.
    local[0] = 9;
    other[0] = 2;
    LocalAdvertisement adv;
    adv.capability_version = 3;
    adv.capabilities = set;
    ProximityGraph g(local, ProximityConfig{}, adv);
    const auto p1 = g.next_pingwave().to_bytes();
    const auto p2 = g.next_pingwave().to_bytes();
    const std::array<std::uint8_t, 1> n0{0}, n1{1};
    // A record is one neighbour byte and 72 pingwave bytes, so this seed is 146 bytes. Bytes 0 and
    // 1 become neighbours 2 and 3 in the harness, which takes the byte modulo 4 and adds 2.
    write("pingwave", "two", cat({n0, p1, n1, p2}));
    // The same pingwave twice from the same neighbour, to reach the handling of duplicates.
    write("pingwave", "repeat", cat({n0, p1, n0, p1}));
    // More origins than the harness's small graph holds, so that it evicts.
    std::vector<std::uint8_t> many;
    for (std::uint8_t i = 0; i < 8; ++i) {
        Pingwave w = Pingwave::from_bytes(p1).value();
        // A different first byte makes each origin distinct, 0x40 to 0x47: eight of them against
        // the small graph's limit of three nodes. The neighbour byte alternates between 0 and 1.
        w.origin[0] = static_cast<std::uint8_t>(0x40 + i);
        w.hop_count = 1;
        many.push_back(i % 2);
        const auto b = w.to_bytes();
        many.insert(many.end(), b.begin(), b.end());
    }
    write("pingwave", "many_origins", many);
}


void membership() {
    using namespace kiv::mesh::membership;
    using namespace kiv::identity;
    const auto channel = *kiv::mesh::ChannelName::create("sensors/temp");
    const auto issuer = EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(filled(1)));
    const auto subject = EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(filled(2)));
    // The token is issued for the hash of the same channel that the subscribe message below names.
    auto t = PermissionToken::try_issue_at(1'700'000'000, issuer, subject.entity_id(), TokenScope::kSubscribe,
                                           kiv::mesh::channel_hash(channel.view()), 3600, 0);
    const auto token = t->to_bytes();
    write("membership", "subscribe", encode(Subscribe{1, channel, std::nullopt, std::nullopt}).span());
    write("membership", "subscribe_token_group",
          encode(Subscribe{2, channel, kiv::Bytes::copy_from(token), std::string("workers")}).span());
    // Kept in a variable because the next line needs both its size and a view of it; the last two
    // encoded bytes are cut off there.
    const auto bare = encode(Subscribe{3, channel, std::nullopt, std::nullopt});
    write("membership", "subscribe_no_token_length", bare.span().first(bare.size() - 2));
    write("membership", "unsubscribe", encode(Unsubscribe{4, channel}).span());
    write("membership", "ack_accepted", encode(MembershipAck{5, true, std::nullopt}).span());
    write("membership", "ack_refused", encode(MembershipAck{6, false, AckReason::TooManyChannels}).span());
}

void migration() {
    using namespace kiv::compute;
    // All eight bytes differ, so a swapped byte order would show in the encoded seed.
    const std::uint64_t o = 0x0123456789ABCDEF;
    auto message = [&](const std::string& name, const MigrationMessage& m) { write("migration_wire", name, *wire::encode(m)); };
    message("take_snapshot", msg::TakeSnapshot{o, 7});
    message("snapshot_ready", msg::SnapshotReady{o, 5, 0, 2, kiv::Bytes::copy_from("chunk")});
    message("restore_complete", msg::RestoreComplete{o, 5});
    message("replay_complete", msg::ReplayComplete{o, 9});
    message("cutover_notify", msg::CutoverNotify{o, 7});
    message("failed_state", msg::MigrationFailed{o, MigrationFailureReason::state_failed("oops")});
    message("failed_timeout", msg::MigrationFailed{o, MigrationFailureReason::not_ready_timeout(3)});
    // The second event has no bytes at all, so an empty event is covered beside a filled one.
    message("buffered_two", msg::BufferedEvents{o, {CausalEvent{kiv::Bytes::copy_from("hi"), {1, 2, 3, 4}, 9},
                                                    CausalEvent{kiv::Bytes{}, {1, 2, 4, 4}, 10}}});
    message("activate_target", msg::ActivateTarget{o});
    message("activate_ack", msg::ActivateAck{o, 12});
    auto padded = *wire::encode(msg::CleanupComplete{o});
    // Adds 30 zero bytes after the end of a complete message.
    padded.resize(padded.size() + 30);
    write("migration_wire", "cleanup_padded", padded);

    // What a node without a handler answers (the first two) and what it does not.
    auto refusal = [&](const std::string& name, const MigrationMessage& m) { write("migration_refusal", name, *wire::encode(m)); };
    refusal("take_snapshot", msg::TakeSnapshot{o, 7});
    refusal("snapshot_ready", msg::SnapshotReady{o, 5, 1, 2, kiv::Bytes::copy_from("chunk")});
    // Zero chunks are announced although chunk bytes are present.
    refusal("snapshot_ready_no_chunks", msg::SnapshotReady{o, 5, 0, 0, kiv::Bytes::copy_from("chunk")});
    refusal("cutover_notify", msg::CutoverNotify{o, 7});
    auto short_take = *wire::encode(msg::TakeSnapshot{o, 7});
    short_take.pop_back();
    write("migration_refusal", "take_snapshot_short", short_take);

    // Sealed-packet contents: subprotocol selector and flags, stream byte, event count (u16), the
    // optional place and charge, plaintext.
    auto frame = [](std::string_view text) {
        // A four-byte length, then the text: "one" takes 7 bytes. The length comes from the view,
        // so binary bodies with zeros in them pass through whole.
        ByteVec f(4 + text.size());
        kiv::transport::put_u32(f.data(), static_cast<std::uint32_t>(text.size()));
        std::copy(text.begin(), text.end(), f.begin() + 4);
        return f;
    };
    write("mesh_local_packet", "data", cat({ByteVec{0, 1, 2, 0}, frame("one"), frame("two")}));
    // The count promises three events, but after the first comes a length of 50 with a single byte
    // behind it, so the reader runs out in the middle of a frame.
    write("mesh_local_packet", "data_cut", cat({ByteVec{0, 2, 3, 0}, frame("one"), ByteVec{50, 0, 0, 0, 'x'}}));
    write("mesh_local_packet", "empty", ByteVec{0, 1, 0, 0});
    std::array<std::uint8_t, 16> grant{};
    grant[0] = 1;
    // Bytes F4 01 read as a little-endian number are 0x01F4, that is 500.
    grant[8] = 0xF4;
    grant[9] = 0x01;
    write("mesh_local_packet", "grant",
          cat({ByteVec{3, 0xFF, 1, 0}, frame(std::string_view(reinterpret_cast<const char*>(grant.data()), grant.size()))}));
    // The place of a window its host took, for stream 1, and a data packet naming its place.
    std::array<std::uint8_t, 24> named{};
    named[0] = 1;
    named[8] = 0xF4;
    named[16] = 7;
    write("mesh_local_packet", "window_grant",
          cat({ByteVec{3, 0xFF, 1, 0}, frame(std::string_view(reinterpret_cast<const char*>(named.data()), named.size()))}));
    // The 7 in the last four header bytes is the same value that the window grant above carries at
    // offset 16.
    write("mesh_local_packet", "placed_data",
          cat({ByteVec{0x80, 1, 1, 0, 0x90, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}, frame("one")}));
    // 1000 bytes charged on stream 1, then a grant of its own window (window field 0, taken
    // relative to the books) naming 500 bytes past the mark, and one naming far past the charge.
    const ByteVec charge_then_grant{0x63, 0xFF, 1, 0, 1, 0x97, 0x03};
    std::array<std::uint8_t, 24> own{};
    // Bytes 16 to 23 stay zero: that is the window field of 0 spoken of above.
    own[0] = 1;
    kiv::transport::put_u64(own.data() + 8, 500);
    write("mesh_local_packet", "own_window_grant",
          cat({charge_then_grant, frame(std::string_view(reinterpret_cast<const char*>(own.data()), own.size()))}));
    // Reuses the array after the first seed is written; the amount at offset 8 is replaced and the
    // stream and window fields stay.
    kiv::transport::put_u64(own.data() + 8, std::uint64_t{1} << 40);
    write("mesh_local_packet", "own_window_grant_past_charge",
          cat({charge_then_grant, frame(std::string_view(reinterpret_cast<const char*>(own.data()), own.size()))}));
    const auto take = *wire::encode(msg::TakeSnapshot{o, 7});
    write("mesh_local_packet", "migration",
          cat({ByteVec{1, 5, 1, 0}, frame(std::string_view(reinterpret_cast<const char*>(take.data()), take.size()))}));

    DaemonBindings b;
    // Both entries have the same key, 4, but different names, one with token bytes and one
    // without. This b is also the source of the snapshot's bindings further down.
    b.entries.push_back({4, *kiv::mesh::ChannelName::create("a/b"), ByteVec{'t', 'k'}});
    b.entries.push_back({4, *kiv::mesh::ChannelName::create("c"), std::nullopt});
    write("daemon_bindings", "two", b.to_bytes());
    write("daemon_bindings", "none", DaemonBindings{}.to_bytes());
    DaemonBindings repeated;  // the same key and name twice: the later one stands
    repeated.entries.push_back({1, *kiv::mesh::ChannelName::create("x"), std::nullopt});
    repeated.entries.push_back({1, *kiv::mesh::ChannelName::create("x"), ByteVec{1}});
    write("daemon_bindings", "repeated", repeated.to_bytes());

    const auto daemon = kiv::identity::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(filled(6)));
    StateSnapshot s;
    s.entity_id = daemon.entity_id();
    // The state_snapshot harness aborts on a decoded snapshot whose link disagrees with its
    // identity or sequence. So the origin hash comes from the same keypair as entity_id, and the
    // link's 7 must match seq_through.
    s.head_link = CausalLink{daemon.origin_hash(), 0x55, 7, 0x99};
    s.seq_through = 7;
    s.created_at = 123;
    write("state_snapshot", "minimal", *s.try_to_bytes());
    // Continues with the snapshot already written as minimal, so the seeds grow from one another:
    // plain, then with state and bindings, then sealed.
    s.state = kiv::Bytes::copy_from("counter=3");
    s.bindings_bytes = b.to_bytes();
    write("state_snapshot", "state_and_bindings", *s.try_to_bytes());
    const auto target_pub = filled(9);
    // Sealing takes the keypair that gave entity_id. The seed is written only if sealing succeeds.
    if (auto sealed = s.with_identity_envelope(daemon, target_pub)) {
        write("state_snapshot", "sealed", *sealed->try_to_bytes());
    }
}

// The mesh entries' JSON inputs: node settings and stream options.
void mesh_settings() {
    const std::string psk(64, 'a');
    write("mesh_config", "minimal", R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + psk + "\"}");
    // One subnet rule is an object and the other an array of prefix and level, and "other" is a
    // key beside the settings. Adjacent literals are joined, so the file holds no line breaks.
    write("mesh_config", "full",
          R"({"bind_addr":"[::1]:4000","psk_hex":")" + psk +
              R"(","heartbeat_ms":100,"session_timeout_ms":1000,"num_shards":8,"capability_gc_interval_ms":0,)"
              R"("require_signed_capabilities":false,"subnet":[10,0,3],"subnet_policy":{"rules":[{"tag_prefix":)"
              R"("region:","level":0,"values":{"eu":1}},["zone:",1]]},"identity_seed_hex":")" +
              std::string(64, 'F') + R"(","reflex_override":null,"try_port_mapping":false,"other":[{}]})");
    // The same kind of settings given by position instead of by name, with nulls for some of them.
    write("mesh_config", "array", R"(["127.0.0.1:1",")" + psk + R"(",null,null,0,null,true,[1]])");
    write("stream_config", "object", R"({"reliability":"reliable","window_bytes":0,"fairness_weight":3})");
    // The weight is null here and missing in the empty object below. In both cases the harness
    // aborts if the options are accepted with a weight of 0.
    write("stream_config", "array", R"(["fire_and_forget",65536,null])");
    write("stream_config", "empty", "{}");
}

// The capability texts of the C entries; the first byte picks the form.
void capability_texts() {
    // The form byte is a one-character std::string, since a literal that begins with NUL would
    // convert to an empty string. Forms 0 to 3 stand for set, filter, requirement and scope.
    write("capability_json", "set",
          std::string(1, '\0') + R"({"hardware":{"cpu_cores":8,"gpu":{"vendor":"NVIDIA","vram_mb":24576},)"
                                  R"("accelerators":[{"kind":"tpu"}]},"software":{"os":"linux","runtimes":[["py","3"]]},)"
                                  R"("models":[{"model_id":"m","modalities":["image"]}],"tools":[{"tool_id":"t"}],)"
                                  R"("tags":["scope:tenant:a"],"limits":{"max_batch_size":4}})");
    write("capability_json", "set_array", std::string(1, '\0') + "[[0,0,0,null,[],0,0],null,[],[],[\"a\"]]");
    write("capability_json", "filter",
          std::string(1, '\1') + R"({"require_tags":["a"],"gpu_vendor":"amd","min_vram_mb":1,"require_modalities":["video"]})");
    write("capability_json", "requirement",
          std::string(1, '\2') + R"({"filter":{"require_gpu":true},"prefer_more_vram":0.5,"prefer_more_memory":-1})");
    // The second tenant is an empty string, an edge case inside an otherwise ordinary list.
    write("capability_json", "scope", std::string(1, '\3') + R"({"kind":"tenants","tenants":["a",""]})");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FUZZ_CORPUS_DIRECTORY\n", argv[0]);
        return 2;
    }
    // Has to come before the calls below, which all write under root. Their order among themselves
    // does not matter: each builds its own keys and messages and writes its own names.
    root = argv[1];
    config();
    mesh_settings();
    capability_texts();
    ingest_and_poll();
    filter();
    redis();
    packet();
    cipher();
    noise();
    identity();
    capability();
    migration();
    membership();
    return 0;
}
