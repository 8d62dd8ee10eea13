// A mesh node in a process of its own, for tests across processes. Arguments, both optional:
// --bind <address> (else any port of the loopback address) and --seed <64 hex> (the identity's
// seed, else a new identity). It prints its node id, its static public key (hex) and its address,
// one per line (or "error <text>" when it cannot be made), then obeys one command per input line:
//   accept <node id>                     -> "accepted <address>" or "error <text>"
//   connect <address> <key hex> <node id> -> "connected <node id>" or "error <text>"
//   start                                -> "started"
//   poll <shard> <limit>                 -> "polled <n>", then "event <id> <bytes as text>" n times
//   follow <shard> [<limit> <interval ms>] -> "following": from now on a thread polls the shard, all
//                                           the time or `limit` events every interval (in place of
//                                           one already polling, whose events not yet shown go out
//                                           with the next "followed")
//   followed                             -> "polled <n>", then "event <id> <first 32 bytes as text>"
//                                           for each event the thread took since the last time
//   unfollow                             -> stops the thread: "unfollowed <events it took in all>"
//   open <peer node id> <stream id> <window> <reliable 0|1> -> "opened" or "error <text>" (the first
//                                           open fixes the stream's window and reliability; else
//                                           the first data packet makes it with the defaults)
//   stats <peer node id> <stream id>     -> "stats <inbound_pending> <inbound_dropped> <rx_seq>"
//                                           or "stats none"
//   inbound                              -> "inbound <bytes the inbound queues hold>"
//   announce <tag>                       -> "announced" or "error <text>" (capabilities: the one tag)
//   entity                               -> "entity <entity id hex>"
//   subscribe <node id> <channel> [token hex] -> "subscribed" or "error <text>"
//   migration_target <entity id hex>     -> "target" (takes migrations of that daemon; prints
//                                           "chunk" once, when the first snapshot chunk arrives)
//   quit (or end of input)               -> shuts the node down and exits 0
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mesh/node.hpp"
#include "support/mesh_fixture.hpp"
#include "support/migration_host.hpp"
#include "support/shard_poller.hpp"
#include "util/hex.hpp"

using namespace kiv;

namespace {

// The host's handler, telling the parent when the first chunk of a snapshot has arrived.
class ChunkReporter final : public mesh::MigrationHandler {
public:
    explicit ChunkReporter(std::shared_ptr<mesh::MigrationHandler> inner) : inner_(std::move(inner)) {}
    std::optional<std::vector<mesh::MigrationReply>> handle_message(std::span<const std::uint8_t> m,
                                                                    std::uint64_t sender) override {
        if (!m.empty() && m[0] == 1 && !reported_.exchange(true)) std::cout << "chunk" << std::endl;
        return inner_->handle_message(m, sender);
    }

private:
    std::shared_ptr<mesh::MigrationHandler> inner_;
    std::atomic<bool> reported_{false};
};

}  // namespace

int main(int argc, char** argv) {
    std::string bind = transport::testing::loopback_any();
    std::optional<identity::EntityKeypair> identity;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--bind") {
            bind = value;
        } else if (key == "--seed") {
            auto seed = hex::decode(value);
            if (!seed || seed->size() != 32) return 2;
            identity = identity::EntityKeypair::from_bytes(std::span<const std::uint8_t, 32>(seed->data(), 32));
        } else {
            return 2;
        }
    }
    auto runtime = rt::Runtime::create("kvmeshchild", 2);
    if (!runtime) return 2;
    auto created = (*runtime)->block_on(mesh::MeshNode::create(
        identity ? std::move(*identity) : identity::EntityKeypair::generate(), test::small_config(bind)));
    if (!created) {
        std::cout << "error " << created.error().display() << std::endl;
        return 1;
    }
    auto node = *created;
    std::cout << "node_id " << node->node_id << "\n"
              << "pubkey " << hex::encode(node->static_public_key()) << "\n"
              << "addr " << node->local_addr().to_string() << std::endl;

    test::MigrationHost migration;
    migration.node = node;
    std::unique_ptr<test::ShardPoller> follower;
    std::size_t followed = 0;
    std::vector<StoredEvent> unshown;  // taken by a follower since replaced
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "accept") {
            std::uint64_t id = 0;
            in >> id;
            auto r = (*runtime)->block_on(node->accept(id));
            if (r) {
                std::cout << "accepted " << r->to_string() << std::endl;
            } else {
                std::cout << "error " << r.error().display() << std::endl;
            }
        } else if (cmd == "connect") {
            std::string addr, key_hex;
            std::uint64_t id = 0;
            in >> addr >> key_hex >> id;
            auto parsed = transport::SocketAddr::parse(addr);
            auto key = hex::decode(key_hex);
            if (!parsed || !key || key->size() != 32) {
                std::cout << "error bad arguments" << std::endl;
                continue;
            }
            mesh::StaticKey k;
            std::copy(key->begin(), key->end(), k.begin());
            auto r = (*runtime)->block_on(node->connect(*parsed, k, id));
            if (r) {
                std::cout << "connected " << *r << std::endl;
            } else {
                std::cout << "error " << r.error().display() << std::endl;
            }
        } else if (cmd == "start") {
            (*runtime)->block_on([](mesh::MeshNode& n) -> rt::Task<void> {
                n.start();
                co_return;
            }(*node));
            std::cout << "started" << std::endl;
        } else if (cmd == "poll") {
            unsigned shard = 0;
            std::size_t limit = 0;
            in >> shard >> limit;
            auto r = (*runtime)->block_on(node->poll_shard(static_cast<std::uint16_t>(shard), std::nullopt, limit));
            std::cout << "polled " << r->events.size() << "\n";
            for (const auto& e : r->events) std::cout << "event " << e.id << " " << e.raw.view() << "\n";
            std::cout.flush();
        } else if (cmd == "follow") {
            unsigned shard = 0;
            std::size_t limit = 100000;
            unsigned interval_ms = 0;
            in >> shard >> limit >> interval_ms;
            // A host changing its pace loses nothing it took.
            if (follower) {
                for (auto& e : follower->stop()) unshown.push_back(std::move(e));
            }
            // It keeps only what "followed" shows: a parent that reads late makes the node drop nothing.
            follower = std::make_unique<test::ShardPoller>(*node, static_cast<std::uint16_t>(shard), limit,
                                                           std::chrono::milliseconds(interval_ms), true, 32);
            followed = 0;
            std::cout << "following" << std::endl;
        } else if (cmd == "followed" || cmd == "unfollow") {
            std::vector<StoredEvent> got = std::exchange(unshown, {});
            if (follower) {
                const bool stop = cmd == "unfollow";
                auto more = stop ? follower->stop() : follower->take();
                followed += more.size();
                for (auto& e : more) got.push_back(std::move(e));
                if (stop) follower.reset();
            }
            if (cmd == "unfollow") {
                std::cout << "unfollowed " << followed << std::endl;
                continue;
            }
            std::cout << "polled " << got.size() << "\n";
            for (const auto& e : got) std::cout << "event " << e.id << " " << e.raw.view().substr(0, 32) << "\n";
            std::cout.flush();
        } else if (cmd == "open") {
            std::uint64_t peer = 0, stream = 0;
            std::uint32_t window = 0;
            unsigned reliable = 0;
            in >> peer >> stream >> window >> reliable;
            auto r = node->open_stream(peer, stream, mesh::StreamConfig{window, 1, reliable != 0});
            if (r) {
                std::cout << "opened" << std::endl;
            } else {
                std::cout << "error " << r.error().display() << std::endl;
            }
        } else if (cmd == "stats") {
            std::uint64_t peer = 0, stream = 0;
            in >> peer >> stream;
            if (const auto st = node->stream_stats(peer, stream)) {
                std::cout << "stats " << st->inbound_pending << " " << st->inbound_dropped << " " << st->rx_seq << std::endl;
            } else {
                std::cout << "stats none" << std::endl;
            }
        } else if (cmd == "inbound") {
            std::cout << "inbound " << node->inbound->budget->held() << std::endl;
        } else if (cmd == "announce") {
            capability::CapabilitySet set;
            std::string tag;
            in >> tag;
            set.tags.push_back(tag);
            auto r = (*runtime)->block_on(node->announce_capabilities(std::move(set)));
            if (r) {
                std::cout << "announced" << std::endl;
            } else {
                std::cout << "error " << r.error().display() << std::endl;
            }
        } else if (cmd == "entity") {
            std::cout << "entity " << hex::encode(node->entity_id().bytes()) << std::endl;
        } else if (cmd == "subscribe") {
            std::uint64_t publisher = 0;
            std::string channel, token_hex;
            in >> publisher >> channel >> token_hex;
            auto name = mesh::ChannelName::create(channel);
            std::optional<Bytes> token;
            if (!token_hex.empty()) {
                auto raw = hex::decode(token_hex);
                if (raw) token = Bytes::copy_from(*raw);
            }
            if (!name || (!token_hex.empty() && !token)) {
                std::cout << "error bad arguments" << std::endl;
                continue;
            }
            auto r = (*runtime)->block_on(
                node->send_membership_request(publisher, *name, mesh::MembershipOp::Subscribe, std::move(token)));
            if (r) {
                std::cout << "subscribed" << std::endl;
            } else {
                std::cout << "error " << r.error().display() << std::endl;
            }
        } else if (cmd == "migration_target") {
            std::string entity_hex;
            in >> entity_hex;
            auto entity = identity::EntityId::from_hex(entity_hex);
            if (!entity) {
                std::cout << "error bad arguments" << std::endl;
                continue;
            }
            migration.install();
            node->set_migration_handler(std::make_shared<ChunkReporter>(
                std::make_shared<compute::MeshMigrationHandler>(migration.handler)));
            migration.target->register_factory(
                entity->origin_hash(),
                compute::DaemonFactory{identity::EntityKeypair::public_only(*entity),
                                       [] { return std::make_unique<test::ChainDaemon>(); }, {}});
            std::cout << "target" << std::endl;
        } else if (cmd == "quit") {
            break;
        }
    }
    follower.reset();
    (void)(*runtime)->block_on(node->shutdown());
    node.reset();
    (*runtime)->stop();
    return 0;
}
