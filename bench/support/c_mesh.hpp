#pragma once
// Shared by the benchmarks of the C mesh entries: nodes on free 127.0.0.1 ports made and joined
// through the exported entries themselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "kiv.h"
#include "support/setup.hpp"

namespace kiv::bench {

inline const std::string kBenchPsk(64, 'a');

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("finding a free UDP port on 127.0.0.1", std::strerror(errno));
    ::close(fd);
    return ntohs(a.sin_port);
}

// `Api` holds the entries (kiv_mesh_new, kiv_mesh_node_id, kiv_mesh_public_key_hex,
// kiv_mesh_accept, kiv_mesh_connect, kiv_free_string) as members named like the exports. The C
// entries do not tell a node's port, so the node takes one that was free a moment ago; should
// another socket have taken it since (the bind then fails), it tries another.
template <class Api>
KivMeshHandle* c_node(Api& c, std::string& addr) {
    std::int32_t code = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        addr = "127.0.0.1:" + std::to_string(free_port());
        const std::string json = R"({"bind_addr":")" + addr + R"(","psk_hex":")" + kBenchPsk + "\"}";
        KivMeshHandle* h = nullptr;
        code = c.kiv_mesh_new(json.c_str(), &h);
        if (code == KIV_OK) return h;
    }
    fail("kiv_mesh_new on " + addr, "returned " + std::to_string(code));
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
    if (connected != KIV_OK) fail("kiv_mesh_connect to " + to_addr, "returned " + std::to_string(connected));
    if (accepted != KIV_OK) fail("kiv_mesh_accept", "returned " + std::to_string(accepted));
}

}  // namespace kiv::bench
