#pragma once
// Shared by the benchmarks of the C mesh entries: nodes on free 127.0.0.1 ports made and joined
// through the exported entries themselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "kiv.h"

namespace kiv::bench {

inline const std::string kBenchPsk(64, 'a');

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// `Api` holds the entries (kiv_mesh_new, kiv_mesh_node_id, kiv_mesh_public_key_hex,
// kiv_mesh_accept, kiv_mesh_connect, kiv_free_string) as members named like the exports.
template <class Api>
KivMeshHandle* c_node(Api& c, std::string& addr) {
    addr = "127.0.0.1:" + std::to_string(free_port());
    const std::string json = R"({"bind_addr":")" + addr + R"(","psk_hex":")" + kBenchPsk + "\"}";
    KivMeshHandle* h = nullptr;
    if (c.kiv_mesh_new(json.c_str(), &h) != KIV_OK) throw std::runtime_error("kiv_mesh_new failed");
    return h;
}

// `from` connects to `to` (at `to_addr`) while `to` accepts on a thread of its own.
template <class Api>
void c_join(Api& c, KivMeshHandle* from, KivMeshHandle* to, const std::string& to_addr) {
    char* key = nullptr;
    std::size_t len = 0;
    c.kiv_mesh_public_key_hex(to, &key, &len);
    const std::string to_key(key, len);
    c.kiv_free_string(key);
    std::int32_t accepted = -1;
    std::thread responder([&] {
        char* text = nullptr;
        std::size_t n = 0;
        accepted = c.kiv_mesh_accept(to, c.kiv_mesh_node_id(from), &text, &n);
        if (accepted == KIV_OK) c.kiv_free_string(text);
    });
    const std::int32_t connected = c.kiv_mesh_connect(from, to_addr.c_str(), to_key.c_str(), c.kiv_mesh_node_id(to));
    responder.join();
    if (connected != KIV_OK || accepted != KIV_OK) throw std::runtime_error("C handshake failed");
}

}  // namespace kiv::bench
