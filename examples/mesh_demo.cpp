// A tour of the mesh on 127.0.0.1: three nodes with generated identities join with Noise
// handshakes, A streams events to C, B and C announce what they can do and A discovers them, A
// publishes on an open channel and on one that needs a token it issued, B is stopped and A's failure detector reports it and moves its route to C, and a daemon moves from A
// to C with its state and every event, then one whose state is 2 MiB. Each step checks
// what it prints; the first one that does not hold ends the program with its name and status 1.
//
//   mesh_demo [stream-events]     (default 5000)
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "compute/mesh_handler.hpp"
#include "compute/wire.hpp"
#include "demo_support.hpp"
#include "identity/capability/filter.hpp"
#include "identity/token.hpp"
#include "identity/token_cache.hpp"
#include "mesh/channel_registry.hpp"
#include "mesh/publish.hpp"
#include "mesh/node.hpp"
#include "mesh/reroute.hpp"
#include "transport/failure_detector.hpp"
#include "transport/router.hpp"
#include "transport/routing_table.hpp"
#include "transport/session.hpp"

using namespace kiv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& step, const std::string& why) {
    std::fprintf(stderr, "mesh demo FAILED at step \"%s\": %s\n", step.c_str(), why.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

// `why` is built by the caller even when `ok` is true. That is why callers with an expected value
// test it again in the message argument: error() may be read only when there is no value.
void check(bool ok, const std::string& step, const std::string& why) {
    if (!ok) fail(step, why);
}

// Polls from the calling thread every 2 ms. The predicate runs before the deadline is looked at,
// so it gets at least one try even with a zero limit, and one more after the last sleep.
// Predicates may have side effects, as the receiving ones below do, since they are not called
// again once they return true.
bool wait_for(const std::function<bool()>& pred, Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string hex_id(std::uint64_t id) { return fmt::format("{:016x}", id); }

// A daemon that counts the events it processes and sums their values; that pair is its state,
// followed by a table of `table_bytes` that it carries along (a model's weights, say).
class CounterDaemon : public compute::Daemon {
public:
    explicit CounterDaemon(std::size_t table_bytes = 0) : table_bytes(table_bytes) {}
    // The payload must be decimal text, as value_event writes it, because std::stoull throws on
    // anything that does not start with a number. The count rises before the parse.
    std::expected<std::vector<Bytes>, compute::DaemonError> process(const compute::CausalEvent& e) override {
        ++count;
        sum += std::stoull(e.payload.to_string());
        return std::vector<Bytes>{Bytes::copy_from("ok")};  // one output per event
    }
    std::optional<Bytes> snapshot() override {
        // The layout is 8 bytes of count, 8 bytes of sum, then the table. An empty table gives 16
        // bytes, and a table of 2097152 bytes gives 2097168. The integers are copied in the
        // machine's own byte order, which works here because both nodes live in one process.
        std::vector<std::uint8_t> s(16 + table_bytes);
        std::memcpy(s.data(), &count, 8);
        std::memcpy(s.data() + 8, &sum, 8);
        // Each byte depends on its position in the whole state, so restore can check the table
        // without a second copy. The pattern repeats every 251 bytes, so a block shifted by 256
        // bytes does not match: position 272 holds 21, while position 16 holds 16.
        for (std::size_t i = 16; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i % 251);
        return Bytes::from_vector(std::move(s));
    }
    // Checks everything before it changes anything, so a state that is too short or has a damaged
    // table leaves the daemon's count and sum as they were.
    std::expected<void, compute::DaemonError> restore(const Bytes& state) override {
        if (state.size() < 16) return std::unexpected(compute::DaemonError::restore_failed("state is under 16 bytes"));
        for (std::size_t i = 16; i < state.size(); ++i) {
            if (state.data()[i] != static_cast<std::uint8_t>(i % 251)) {
                return std::unexpected(compute::DaemonError::restore_failed("table damaged"));
            }
        }
        std::memcpy(&count, state.data(), 8);
        std::memcpy(&sum, state.data() + 8, 8);
        // The table size comes from the state and not from the constructor. A daemon built with no
        // table therefore takes on the size of the one that moved, and its next snapshot has the
        // same length.
        table_bytes = state.size() - 16;
        return {};
    }
    std::uint64_t count = 0, sum = 0;
    std::size_t table_bytes;
};

// The sequence number is also the value, so events 1 to n add up to n * (n + 1) / 2. A lost or
// repeated event shows in the count, and the sum helps tell which values were processed.
compute::CausalEvent value_event(std::uint64_t seq) {
    return compute::CausalEvent{Bytes::copy_from(std::to_string(seq)), compute::CausalLink{0xDE40, 0, seq, 0}, seq};
}

// What a host program builds on a node to take part in migrations.
struct MigrationSide {
    // Keep the registry first. Default member initialisers run in declaration order, and the
    // source, orchestrator and target below are each built from it, so that all of them work on
    // the same set of hosted daemons.
    std::shared_ptr<compute::DaemonRegistry> registry = std::make_shared<compute::DaemonRegistry>();
    std::shared_ptr<compute::MigrationSourceHandler> source = std::make_shared<compute::MigrationSourceHandler>(registry);
    std::shared_ptr<compute::MigrationOrchestrator> orchestrator =
        std::make_shared<compute::MigrationOrchestrator>(registry, source);
    std::shared_ptr<compute::MigrationTargetHandler> target = std::make_shared<compute::MigrationTargetHandler>(registry);
    std::shared_ptr<compute::MigrationSubprotocolHandler> handler;

    // Wraps this side's parts in one handler and installs it on the node. The hooks are moved into
    // the handler, so whatever they refer to must outlive its use; move_daemon takes the handlers
    // off again for that reason.
    void install(mesh::MeshNode& node, compute::MigrationHooks hooks = {}) {
        handler = std::make_shared<compute::MigrationSubprotocolHandler>(node.node_id, orchestrator, source, target,
                                                                         std::nullopt, std::move(hooks));
        node.set_migration_handler(std::make_shared<compute::MeshMigrationHandler>(handler));
    }
    // Reads the pair under the host's lock so that count and sum belong to the same moment. An
    // origin that is not hosted here gives {0, 0}, the same as a fresh daemon. The cast has no
    // run-time check, so the origin must belong to a CounterDaemon.
    std::pair<std::uint64_t, std::uint64_t> counts(std::uint64_t origin) const {
        auto host = registry->get(origin);
        if (!host) return {0, 0};
        std::lock_guard lk(host->mu);
        const auto& d = static_cast<const CounterDaemon&>(*host->daemon);
        return {d.count, d.sum};
    }
};

// Holds what the steps share. The steps depend on each other: channels use the identities
// announced in the capability step, the failure step stops B, and the migration then runs between
// A and C alone. The runtime is declared first so that it is destroyed after the nodes.
struct Demo {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<mesh::MeshNode> a, b, c;
    std::uint64_t stream_events;
    std::shared_ptr<mesh::ChannelConfigRegistry> channels = std::make_shared<mesh::ChannelConfigRegistry>();
    std::shared_ptr<identity::TokenCache> tokens = std::make_shared<identity::TokenCache>();

    std::shared_ptr<mesh::MeshNode> make_node(const mesh::Psk& psk) {
        // Port 0 lets the system pick a free port, so nothing clashes with other programs. The
        // real port is known once the node exists, which is why others ask local_addr() for it.
        mesh::MeshNodeConfig config(*transport::SocketAddr::parse("127.0.0.1:0"), psk);
        // Short timers so a failure shows within two seconds.
        config.heartbeat_interval = 100ms;
        config.session_timeout = 500ms;
        auto node = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(config)));
        check(node.has_value(), "nodes", node ? "" : node.error().display());
        return *node;
    }

    void join(mesh::MeshNode& from, mesh::MeshNode& to, const char* names) {
        // The accepting side is spawned first because the connect below blocks this thread until
        // it is done. Waiting on accept here would hang, as nobody would be left to start the
        // handshake.
        auto accepted = runtime->spawn(to.accept(from.node_id));
        auto connected = runtime->block_on(from.connect(to.local_addr(), to.static_public_key(), to.node_id));
        auto acc = runtime->block_on(accepted.join());
        check(connected.has_value(), "handshakes", connected ? "" : connected.error().display());
        // There are two results to test: whether the spawned task could be joined, and whether the
        // accept inside it succeeded.
        check(acc && *acc, "handshakes", fmt::format("{}: the accepting side failed", names));
        auto peer = from.peers->get(to.node_id);
        check(peer && peer->session, "handshakes", "no session after the handshake");
        std::printf("  %s  session %016llx\n", names, static_cast<unsigned long long>(peer->session->session_id()));
    }

    void nodes_and_handshakes() {
        std::printf("== 1. three nodes on 127.0.0.1, Noise handshakes (NKpsk0 over one UDP socket each)\n");
        mesh::Psk psk;
        randombytes_buf(psk.data(), 32);  // the mesh's pre-shared key, fresh for this run
        // All three nodes get the same key. It stays in this function and goes to the nodes
        // through their configurations.
        a = make_node(psk);
        // A publishes channels: its channel rules and the tokens it trusts go in before it starts.
        a->install_channel_configs(channels);
        a->install_token_cache(tokens);
        b = make_node(psk);
        c = make_node(psk);
        for (auto [name, n] : {std::pair{"A", a.get()}, {"B", b.get()}, {"C", c.get()}}) {
            std::printf("  node %s  id %s  at %s\n", name, hex_id(n->node_id).c_str(), n->local_addr().to_string().c_str());
        }
        // Three joins connect every pair: A-B, A-C and B-C. They finish before any node is
        // started. The direct A-C session matters later, when B is stopped and A must still reach
        // C.
        join(*a, *b, "A -> B");
        join(*a, *c, "A -> C");
        join(*b, *c, "B -> C");
        for (auto* n : {a.get(), b.get(), c.get()}) {
            // start() is called from inside a coroutine that the runtime drives, not directly from
            // this thread. The lambda captures nothing and takes the node as a parameter, since a
            // coroutine keeps its parameters in its own frame, while captures would live in the
            // temporary lambda object.
            runtime->block_on([](mesh::MeshNode& node) -> rt::Task<void> {
                node.start();
                co_return;
            }(*n));
        }
        std::printf("  all three started (receive, heartbeat and maintenance loops running)\n");
    }

    void stream() {
        std::printf("== 2. a stream from A to C: %llu events\n", static_cast<unsigned long long>(stream_events));
        constexpr std::uint64_t kStream = 7;
        auto handle = a->open_stream(c->node_id, kStream, mesh::StreamConfig{65536, 1, false});
        check(handle.has_value(), "stream", handle ? "" : handle.error().display());
        // The reader has to poll the shard the stream falls into, and that is the stream id modulo
        // the receiver's shard count, so it uses C's configuration. With 4 shards, stream 7 would
        // be in shard 3.
        const std::uint16_t shard = static_cast<std::uint16_t>(kStream % c->config.num_shards);

        const auto start = Clock::now();
        std::uint64_t received = 0, bytes = 0;
        // Takes up to 4096 waiting events from C and adds them to the totals. A failed poll adds
        // nothing and is left for the next call. The total is right only as long as polls do not
        // hand out the same event twice, which the exact check below tests.
        auto receive = [&] {
            auto got = runtime->block_on(c->poll_shard(shard, std::nullopt, 4096));
            if (!got) return;
            for (const auto& e : got->events) bytes += e.raw.size();
            received += got->events.size();
        };
        constexpr std::uint64_t kBatch = 200;
        for (std::uint64_t sent = 0; sent < stream_events;) {
            std::vector<Bytes> events;
            // The inner loop advances `sent` too, so the last batch may be short: 450 events go
            // out as 200, 200 and 50. The default of 5000 makes 25 full batches.
            for (std::uint64_t i = 0; i < kBatch && sent < stream_events; ++i, ++sent) {
                events.push_back(Bytes::from_string(fmt::format(R"({{"reading":{},"sensor":"s{}"}})", sent, sent % 8)));
            }
            auto r = runtime->block_on(a->send_with_retry(*handle, std::move(events), 50));
            check(r.has_value(), "stream", r ? "" : r.error().display());
            // Reading between sends keeps C's queue from growing for the whole length of the
            // stream. What has not arrived yet is picked up by the wait below.
            receive();
        }
        check(wait_for([&] {
                  receive();
                  return received >= stream_events;
              }),
              "stream", fmt::format("C received {} of {} events", received, stream_events));
        const double ms = ms_since(start);
        std::printf("  C received %llu events (%llu bytes) in %.1f ms: %.0f events/s\n",
                    static_cast<unsigned long long>(received), static_cast<unsigned long long>(bytes), ms,
                    received / (ms / 1000.0));
        // The wait ends at the target or above it. This exact comparison is what catches events
        // delivered twice.
        check(received == stream_events, "stream", fmt::format("C received {} events, {} sent", received, stream_events));
        auto tx = a->stream_stats(c->node_id, kStream);
        auto rx = c->stream_stats(a->node_id, kStream);
        check(tx && rx, "stream", "no statistics for the stream");
        std::printf("  A's side: tx_seq %llu, window %u, credit left %u, grants received %llu, backpressure %llu\n",
                    static_cast<unsigned long long>(tx->tx_seq), tx->tx_window, tx->tx_credit_remaining,
                    static_cast<unsigned long long>(tx->credit_grants_received),
                    static_cast<unsigned long long>(tx->backpressure_events));
        std::printf("  C's side: rx_seq %llu, active %s\n", static_cast<unsigned long long>(rx->rx_seq),
                    rx->active ? "yes" : "no");
    }

    // Builds the announcement for one machine. Both machines offer the same model, so they differ
    // in hardware, speed and tag, and those are what the queries below choose between. Without
    // `vram_mb` the GPU entry stays unset, which keeps the node out of GPU queries.
    static capability::CapabilitySet box(std::uint16_t cores, std::uint32_t memory_mb, std::optional<std::uint32_t> vram_mb,
                                         std::uint32_t tokens_per_sec, std::string tag) {
        capability::CapabilitySet set;
        set.hardware.cpu_cores = cores;
        set.hardware.memory_mb = memory_mb;
        if (vram_mb) set.hardware.gpu = capability::GpuInfo{capability::GpuVendor::Nvidia, "demo-gpu", *vram_mb, 128, 512, 800};
        capability::ModelCapability model;
        model.model_id = "demo-llm-8b";
        model.family = "demo";
        model.context_length = 8192;
        model.modalities = {capability::Modality::Text};
        model.tokens_per_sec = tokens_per_sec;
        model.loaded = true;
        set.models.push_back(std::move(model));
        set.tags = {std::move(tag)};
        return set;
    }

    // Falls back to the hexadecimal id, so a query that returns an unexpected node still prints
    // something useful. It reads all three node pointers and must not be called after shutdown()
    // has reset them.
    std::string name_of(std::uint64_t id) const {
        if (id == a->node_id) return "A";
        if (id == b->node_id) return "B";
        if (id == c->node_id) return "C";
        return hex_id(id);
    }

    void capabilities() {
        std::printf("== 3. capability announcements and discovery\n");
        // B: a GPU box that runs the model fast; C: a large CPU box that runs it slowly.
        auto ab = runtime->block_on(b->announce_capabilities(box(16, 65536, 24576, 90, "gpu-box")));
        auto ac = runtime->block_on(c->announce_capabilities(box(64, 262144, std::nullopt, 12, "cpu-box")));
        check(ab && ac, "capabilities", ab ? (ac ? "" : ac.error().display()) : ab.error().display());
        std::printf("  B announces: 16 cores, 64 GiB, a 24 GiB GPU, demo-llm-8b at 90 tokens/s (signed by B's identity)\n");
        std::printf("  C announces: 64 cores, 256 GiB, no GPU, demo-llm-8b at 12 tokens/s\n");
        const auto scope = capability::ScopeFilter::any();
        capability::CapabilityFilter serves_model;
        serves_model.require_models = {"demo-llm-8b"};
        // A finished announce call on B or C does not mean that A has indexed it, so the demo
        // waits until both show up. The queries that follow rely on both entries being present.
        check(wait_for([&] { return a->find_nodes_by_filter_scoped(serves_model, scope).size() == 2; }), "capabilities",
              "A did not index both announcements");
        std::printf("  A's index: nodes serving demo-llm-8b: %zu\n", a->find_nodes_by_filter_scoped(serves_model, scope).size());

        capability::CapabilityFilter big_gpu;
        big_gpu.require_gpu = true;
        big_gpu.min_vram_mb = 16000;
        const auto gpus = a->find_nodes_by_filter_scoped(big_gpu, scope);
        std::string names;
        for (auto id : gpus) names += (names.empty() ? "" : ", ") + name_of(id);
        std::printf("  query \"a GPU with at least 16000 MB\": [%s]\n", names.c_str());
        // Compares the whole list, so an extra node fails the check as much as a missing one. B
        // qualifies with 24576 MB against the 16000 asked for; C announced no GPU.
        check(gpus == std::vector<std::uint64_t>{b->node_id}, "capabilities", "the GPU query did not find exactly B");

        capability::CapabilityRequirement fast;
        fast.filter = serves_model;
        fast.prefer_faster_inference = 1.0f;
        const auto best = a->find_best_node_scoped(fast, scope);
        std::printf("  best node for demo-llm-8b, preferring faster inference: %s\n", best ? name_of(*best).c_str() : "none");
        // B offers 90 tokens/s against C's 12. The result is optional, and an empty one compares
        // unequal to any id, so finding no node fails here as well.
        check(best == b->node_id, "capabilities", "the best node is not B");
    }

    // value() throws on a name that create() refuses, so pass literals known to be valid channel
    // names.
    static mesh::ChannelName channel(const char* text) { return mesh::ChannelName::create(text).value(); }

    // What `node` has received on the channel's stream so far.
    std::vector<std::string> received_on(mesh::MeshNode& node, const char* name) {
        const std::uint64_t stream = mesh::channel_stream_id(mesh::ChannelId(channel(name)).hash());
        auto polled = runtime->block_on(node.poll_shard(static_cast<std::uint16_t>(stream % node.config.num_shards),
                                                        std::nullopt, 1000));
        std::vector<std::string> out;
        if (polled) {
            for (const auto& e : polled->events) out.emplace_back(e.raw.to_string());
        }
        return out;
    }

    // Issues a token for one subject on one channel and returns its bytes, ready for a membership
    // request. Who signs is the caller's choice, and that choice is what the two requests on the
    // guarded channel below differ in.
    Bytes token(const identity::EntityKeypair& issuer, const identity::EntityId& subject, std::uint32_t scope,
                const char* name) {
        auto t = identity::PermissionToken::try_issue(issuer, subject, scope, mesh::ChannelId(channel(name)).hash(), 3600, 0);
        check(t.has_value(), "channels", "cannot issue a token");
        return Bytes::copy_from(t->to_bytes());
    }

    void channels_step() {
        std::printf("== 4. channels on A: \"ops/telemetry\" open to all, \"ops/vault\" only with a token from A\n");
        // The registry was handed to A in the first step as a shared pointer, so channels added to
        // it now need no second install.
        channels->insert(mesh::ChannelConfig(mesh::ChannelId(channel("ops/telemetry"))));
        mesh::ChannelConfig vault(mesh::ChannelId(channel("ops/vault")));
        vault.require_token = true;
        channels->insert(std::move(vault));
        // A may publish on its token channel with a publish token in its own name.
        auto own = identity::PermissionToken::try_issue(a->identity, a->entity_id(), identity::TokenScope::kPublish,
                                                        mesh::ChannelId(channel("ops/vault")).hash(), 3600, 0);
        check(own.has_value(), "channels", "cannot issue A's publish token");
        tokens->insert_unchecked(std::move(*own));

        // Sends a subscribe request from `who` to A and blocks until the outcome is known. The
        // error is returned and not checked here, because one of the calls below is expected to
        // fail.
        auto subscribe = [&](mesh::MeshNode& who, const char* name, std::optional<Bytes> t) {
            return runtime->block_on(
                who.send_membership_request(a->node_id, channel(name), mesh::MembershipOp::Subscribe, std::move(t)));
        };
        // A knows B's and C's entities from their announcements (step 3).
        for (auto [who, label] : {std::pair{b.get(), "B"}, {c.get(), "C"}}) {
            auto r = subscribe(*who, "ops/telemetry", std::nullopt);
            check(r.has_value(), "channels", fmt::format("{} on ops/telemetry: {}", label, r ? "" : r.error().display()));
            std::printf("  %s subscribes to ops/telemetry: accepted\n", label);
        }
        // Issuer and subject are different: A signs, and C is the one named as allowed to
        // subscribe.
        auto with_token = subscribe(*c, "ops/vault", token(a->identity, c->entity_id(), identity::TokenScope::kSubscribe, "ops/vault"));
        check(with_token.has_value(), "channels",
              fmt::format("C on ops/vault: {}", with_token ? "" : with_token.error().display()));
        std::printf("  C subscribes to ops/vault with a subscribe token issued by A's identity: accepted\n");
        auto self_issued = subscribe(*b, "ops/vault", token(b->identity, b->entity_id(), identity::TokenScope::kSubscribe, "ops/vault"));
        // The test is the other way round here: success would be the failure. B's token has the
        // right channel and scope and names B correctly, but B signed it and not A. A refusal also
        // leaves C as the one subscriber that the publish below expects.
        check(!self_issued.has_value(), "channels", "B's self-issued token was accepted");
        std::printf("  B subscribes to ops/vault with a token it issued itself: refused (%s)\n",
                    self_issued.error().message().c_str());

        // Publishes from A and compares how many subscribers were reached with the number the
        // subscriptions above should give: 2 on the open channel, 1 on the guarded one.
        auto publish = [&](const char* name, const char* payload, std::size_t expected) {
            auto report = runtime->block_on(a->publish(mesh::ChannelId(channel(name)), Bytes::copy_from(std::string_view(payload)), {}));
            check(report.has_value(), "channels", fmt::format("publish on {}: {}", name, report ? "" : report.error().display()));
            check(report->delivered == expected, "channels",
                  fmt::format("publish on {} reached {} subscribers, expected {}", name, report->delivered, expected));
            std::printf("  A publishes \"%s\" on %s: sent to %zu subscriber(s)\n", payload, name, report->delivered);
        };
        publish("ops/telemetry", "cpu=42%", 2);
        publish("ops/vault", "rotate-keys", 1);
        for (auto [who, label] : {std::pair{b.get(), "B"}, {c.get(), "C"}}) {
            std::vector<std::string> got;
            // C subscribed to both channels and expects two messages, B to one channel and expects
            // one.
            const std::size_t want = who == c.get() ? 2 : 1;
            check(wait_for([&] {
                      for (const char* name : {"ops/telemetry", "ops/vault"}) {
                          // `got` lives outside the predicate, so messages from earlier polls are
                          // kept while later ones are awaited. Both channels are polled for B too,
                          // so that a message it should not have would be counted.
                          for (auto& m : received_on(*who, name)) got.push_back(fmt::format("{} on {}", m, name));
                      }
                      return got.size() >= want;
                  }),
                  "channels", fmt::format("{} received {} messages, expected {}", label, got.size(), want));
            std::string list;
            for (const auto& g : got) list += (list.empty() ? "" : ", ") + g;
            std::printf("  %s received: %s\n", label, list.c_str());
            // The wait stops at `want` or more; this rejects a surplus, such as B receiving
            // something from the guarded channel.
            check(got.size() == want, "channels", fmt::format("{} received {} messages, expected {}", label, got.size(), want));
        }
    }

    void failure_and_reroute() {
        std::printf("== 5. a failure: B stops; A's failure detector reports it and A's route to C moves\n");
        auto& routes = *a->router->table();
        const auto b_addr = b->local_addr();
        // The route is set through B by hand, although A also has a session with C. Without it,
        // stopping B would leave nothing to move.
        routes.add_route(c->node_id, b_addr);  // A reaches C through B for now
        std::printf("  A's route to C: next hop %s (B)\n", routes.route(c->node_id)->next_hop.to_string().c_str());
        // The detector must know B before B stops. Otherwise there would be no entry whose status
        // could change to failed, and the wait below would run to its limit.
        check(wait_for([&] { return a->failure_detector->state(b->node_id).has_value(); }), "failure",
              "A never heard B's heartbeats");

        (void)runtime->block_on(b->shutdown());
        const auto stopped = Clock::now();
        // With the timers from make_node this is 3 * 500 + 100 = 1600 ms, so the wait below gives
        // up after 16 seconds.
        const auto bound = 3 * a->config.session_timeout + a->config.heartbeat_interval;
        const double bound_ms = std::chrono::duration<double, std::milli>(bound).count();
        // The bound holds while A's loops get the CPU when their timers fire (the detector's own
        // tests check it on a clock they set); on a loaded machine they wake late by however long
        // they wait for a CPU, seconds at times. So the demo shows the time against the bound and
        // gives up only at ten times the bound.
        const bool failed = wait_for(
            [&] {
                auto s = a->failure_detector->state(b->node_id);
                return s && s->status == transport::NodeStatus::Failed;
            },
            10 * bound);
        check(failed, "failure", fmt::format("A did not declare B failed within {:.0f} ms", 10 * bound_ms));
        // The clock started when B's shutdown had returned, so the time B needed to stop is not
        // part of this figure.
        const double took = ms_since(stopped);
        std::printf("  B stopped; A declared it failed after %.0f ms (bound: 3 x session timeout + heartbeat = %.0f ms)\n",
                    took, bound_ms);
        // Waited for separately, since the route may change a little later than the detector's
        // status. The address was copied before B stopped and is compared by value.
        check(wait_for([&] {
                  auto r = routes.route(c->node_id);
                  return r && r->next_hop != b_addr;
              }),
              "reroute", "the route to C still goes through B");
        auto r = routes.route(c->node_id);
        std::printf("  A's route to C now: next hop %s (%s)\n", r->next_hop.to_string().c_str(),
                    r->next_hop == c->local_addr() ? "C itself" : "another peer");
        // A failed node leaves A's capability index: discovery now picks C.
        capability::CapabilityRequirement fast;
        fast.filter.require_models = {"demo-llm-8b"};
        fast.prefer_faster_inference = 1.0f;
        // The same question had B as its answer in the capability step. C is slower, but it still
        // serves the model, so it wins once B is out of the index.
        check(wait_for([&] { return a->find_best_node_scoped(fast, capability::ScopeFilter::any()) == c->node_id; }),
              "failure", "B is still A's best node for demo-llm-8b");
        std::printf("  B left A's capability index: the best node for demo-llm-8b is now C\n");
    }

    void migration() {
        std::printf("== 6. a daemon moves from A to C with its state and every event, then one with a 2 MiB state\n");
        move_daemon(0);
        // 2u << 20 is 2097152 bytes. The first move has a state of just 16 bytes; this one is
        // large enough to be sent in many pieces.
        move_daemon(2u << 20);  // about 300 chunks, paced by what C takes in
    }

    // Moves one daemon in full, with handlers, keypair and counters of its own, so that the two
    // runs share nothing but the nodes. Events 1 to 1000 are processed on A, 1001 to 1050 are held
    // by the orchestrator, and 1051 to 1100 are offered to the source. C must end with all 1100.
    void move_daemon(std::size_t table_bytes) {
        MigrationSide at_a, at_c;
        // The hooks on both sides write to these locals by reference, so the handlers have to be
        // taken off the nodes before this function returns. A failed check ends the process at
        // once, so no early return leaves them installed.
        int restored = 0, cutover = 0, failures = 0;
        compute::MigrationHooks c_hooks;
        c_hooks.on_restored = [&](std::uint64_t) { ++restored; };
        c_hooks.on_failure = [&](std::uint64_t, const compute::MigrationFailureReason&) { ++failures; };
        compute::MigrationHooks a_hooks;
        a_hooks.on_cutover = [&](std::uint64_t) { ++cutover; };
        a_hooks.on_failure = [&](std::uint64_t, const compute::MigrationFailureReason&) { ++failures; };
        at_a.install(*a, std::move(a_hooks));
        at_c.install(*c, std::move(c_hooks));

        auto daemon_kp = identity::EntityKeypair::generate();
        const std::uint64_t origin = daemon_kp.origin_hash();
        // The origin is derived from the keypair and is the key under which both sides know the
        // daemon. A fresh keypair for each move means that the second one cannot meet an entry
        // left by the first.
        check(at_a.registry->register_if_absent(
                  origin, std::make_shared<compute::DaemonHost>(daemon_kp, std::make_unique<CounterDaemon>(table_bytes))),
              "migration", "cannot host the daemon on A");
        constexpr std::uint64_t kBefore = 1000, kHeldByOrchestrator = 50, kHeldBySource = 50;
        constexpr std::uint64_t kTotal = kBefore + kHeldByOrchestrator + kHeldBySource;
        for (std::uint64_t seq = 1; seq <= kBefore; ++seq) {
            check(at_a.registry->deliver(origin, value_event(seq)).has_value(), "migration", "delivery on A failed");
        }
        const auto [count_a, sum_a] = at_a.counts(origin);
        std::printf("  on A: daemon %016llx (state %zu bytes) has processed %llu events (sum %llu)\n",
                    static_cast<unsigned long long>(origin), 16 + table_bytes, static_cast<unsigned long long>(count_a),
                    static_cast<unsigned long long>(sum_a));
        // C gets the same keypair, so the daemon keeps its origin there. The factory builds it
        // with no table, and restore fills in the state and the table size. It must be registered
        // before the snapshot is requested, since the state may arrive soon after.
        at_c.target->register_factory(
            origin, compute::DaemonFactory{daemon_kp, [] { return std::make_unique<CounterDaemon>(); }, {}});

        // A orchestrates and gives the daemon up; C receives it. Events that keep coming while it
        // moves are held for C: the first ones by the orchestrator, the later ones by the source.
        check(at_a.orchestrator->begin(origin, a->node_id, c->node_id), "migration", "cannot begin");
        for (std::uint64_t seq = kBefore + 1; seq <= kBefore + kHeldByOrchestrator; ++seq) {
            at_a.orchestrator->buffer_event(origin, value_event(seq));
        }
        const auto start = Clock::now();
        auto take = compute::wire::encode(compute::msg::TakeSnapshot{origin, c->node_id});
        check(take.has_value(), "migration", "cannot encode the request");
        // The snapshot request is A's own, so it goes straight to A's handler; the chunks go on to C.
        auto delivered = runtime->block_on(a->deliver_migration_locally(Bytes::from_vector(std::move(*take))));
        check(delivered && *delivered, "migration", "A's handler refused the snapshot request");
        // The source holds what arrives after its snapshot.
        for (std::uint64_t seq = kBefore + kHeldByOrchestrator + 1; seq <= kTotal; ++seq) {
            // The move may finish while this loop is running. A false return means the source did
            // not take the event, so it goes straight to C. Each event takes exactly one of the
            // two paths, which is what makes the final count exact.
            if (!at_a.source->buffer_event(origin, value_event(seq))) {
                // Already handed over: the daemon is C's now.
                check(at_c.registry->deliver(origin, value_event(seq)).has_value(), "migration", "late delivery on C");
            }
        }
        // The orchestrator has no phase for an origin once it is done with it. That alone does not
        // prove success, so the checks below look at failures, at who hosts the daemon and at its
        // contents.
        check(wait_for([&] { return !at_a.orchestrator->phase(origin).has_value(); }), "migration",
              "the migration did not finish");
        const double ms = ms_since(start);
        check(failures == 0, "migration", "a side reported a failure");
        check(!at_a.registry->contains(origin), "migration", "A still hosts the daemon");
        const auto [count_c, sum_c] = at_c.counts(origin);
        // 1100 * 1101 / 2 = 605550. Of that, the 1000 events processed on A account for 500500.
        const std::uint64_t expected_sum = kTotal * (kTotal + 1) / 2;
        std::printf("  moved in %.1f ms; on C: %llu events processed (sum %llu), A hosts it no more\n", ms,
                    static_cast<unsigned long long>(count_c), static_cast<unsigned long long>(sum_c));
        std::printf("  %llu before the move + %llu held by the orchestrator + %llu held by the source = %llu\n",
                    static_cast<unsigned long long>(kBefore), static_cast<unsigned long long>(kHeldByOrchestrator),
                    static_cast<unsigned long long>(kHeldBySource), static_cast<unsigned long long>(kTotal));
        // The count shows a lost or repeated event; the sum also notices when one event is missing
        // and another was counted twice in its place.
        check(count_c == kTotal && sum_c == expected_sum, "migration",
              fmt::format("C has {} events (sum {}), expected {} (sum {})", count_c, sum_c, kTotal, expected_sum));
        check(restored == 1 && cutover == 1, "migration", "the restore and cutover hooks did not run once each");
        // The handlers carry hooks that refer to this function's counters, so they are removed
        // from both nodes before those go out of scope. The next move installs its own.
        a->set_migration_handler(nullptr);
        c->set_migration_handler(nullptr);
    }

    void shutdown() {
        for (auto* n : {a.get(), b.get(), c.get()}) {
            // B was already shut down in the failure step, so for B this is a second call, and the
            // check expects it to succeed as well.
            auto r = runtime->block_on(n->shutdown());
            check(r.has_value(), "shutdown", r ? "" : r.error().display());
        }
        // The nodes are released before the runtime is stopped, since they were created on it and
        // their shutdown needs it to run.
        a.reset();
        b.reset();
        c.reset();
        runtime->stop();
        std::printf("== done: every node shut down\n");
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t events = demo::count_argument(argc, argv, 5000);
    if (events == 0) return 2;
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // an error. It has to come before the first use of libsodium, which is the random key in the
    // handshake step.
    if (sodium_init() < 0) fail("start", "libsodium did not initialise");
    Demo demo;
    // The local variable has the same name as the namespace. Before `::` the compiler looks only
    // for namespaces, types and templates, so this still finds the helper function.
    demo.runtime = demo::start_runtime();
    if (!demo.runtime) return 1;
    demo.stream_events = events;
    std::printf("kiv mesh demo\n");
    // Keep this order: each step uses what the earlier ones left behind. A step that fails ends
    // the process inside check(), so reaching the return means that every check held.
    demo.nodes_and_handshakes();
    demo.stream();
    demo.capabilities();
    demo.channels_step();
    demo.failure_and_reroute();
    demo.migration();
    demo.shutdown();
    return 0;
}
