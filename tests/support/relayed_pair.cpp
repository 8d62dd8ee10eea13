/*
 * Both nodes exist before the relay, which is built from their addresses, and they are started
 * only once connect and accept have succeeded.
 */
#include "support/relayed_pair.hpp"

#include <charconv>
#include <stdexcept>

namespace kiv::test {

RelayedPair::RelayedPair(const mesh::MeshNodeConfig& config) : a(f.add(config)), b(f.add(config)) {
    if (!a || !b) throw std::runtime_error("nodes");
    relay = std::make_unique<FaultRelay>(a->local_addr(), b->local_addr());
    relay->widen_buffers(4 << 20);
    relay->pass_handshakes(true);
    // Spawned before connect runs, since the handshake needs both ends taking part; its result is
    // collected afterwards.
    auto accepted = f.runtime().spawn(b->accept(a->node_id));
    if (!f.run(a->connect(relay->port_for_a(), b->static_public_key(), b->node_id))) throw std::runtime_error("connect");
    if (!f.run(accepted.join())) throw std::runtime_error("accept");
    f.start_all();
}

std::vector<Bytes> numbered_events(int first, std::size_t count, std::size_t size) {
    std::vector<Bytes> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string e = std::to_string(first + static_cast<int>(i)) + ".";
        // Cuts as well as pads: 123 at size 2 becomes "12" and reads back as 12.
        e.resize(size, '.');
        out.push_back(Bytes::copy_from(e));
    }
    return out;
}

int number_of(std::string_view event) {
    int n = -1;
    // Parsing stops at the dot; without leading digits n stays -1.
    std::from_chars(event.data(), event.data() + event.size(), n);
    return n;
}

}  // namespace kiv::test
