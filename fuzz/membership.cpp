// Channel membership messages arrive from peers: any bytes must decode to a message or be refused,
// and a decoded message must encode to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mesh/membership.hpp"

using namespace kiv::mesh::membership;

namespace {

bool same(const MembershipMessage& a, const MembershipMessage& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<Subscribe>(&a)) {
        const auto& y = std::get<Subscribe>(b);
        const bool tokens = x->token.has_value() == y.token.has_value() &&
                            (!x->token || x->token->view() == y.token->view());
        return x->request_id == y.request_id && x->channel == y.channel && tokens && x->queue_group == y.queue_group;
    }
    if (const auto* x = std::get_if<Unsubscribe>(&a)) {
        const auto& y = std::get<Unsubscribe>(b);
        return x->request_id == y.request_id && x->channel == y.channel;
    }
    const auto& x = std::get<MembershipAck>(a);
    const auto& y = std::get<MembershipAck>(b);
    return x.request_id == y.request_id && x.accepted == y.accepted && x.reason == y.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = decode({data, size});
    if (!message) {
        if (message.error().reason.empty()) std::abort();
        return 0;
    }
    const auto bytes = encode(*message);
    auto again = decode(bytes.span());
    if (!again || !same(*message, *again)) std::abort();
    return 0;
}
