#pragma once
// The kernel's own table of UDP sockets (/proc/net/udp and /proc/net/udp6), for tests that check
// which socket holds which address: two sockets on one address split its datagrams between them
// (unicast goes to one of them only), which nothing in the sockets themselves shows.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::test {

struct UdpTableRow {
    bool v6 = false;
    std::string addr;  // the address as the table writes it (hex)
    unsigned port = 0;
    std::uint64_t inode = 0;

    bool wildcard() const { return addr.find_first_not_of('0') == std::string::npos; }
    // Whether both would be offered the datagrams sent to one address.
    bool overlaps(const UdpTableRow& o) const {
        return v6 == o.v6 && port != 0 && port == o.port && (addr == o.addr || wildcard() || o.wildcard());
    }
    std::string text() const {
        return (v6 ? "udp6 " : "udp ") + addr + ":" + std::to_string(port) + " inode " + std::to_string(inode);
    }
};

// Every UDP socket of the machine's network namespace, all processes.
inline std::vector<UdpTableRow> udp_table() {
    std::vector<UdpTableRow> rows;
    for (const bool v6 : {false, true}) {
        std::ifstream in(v6 ? "/proc/net/udp6" : "/proc/net/udp");
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
            std::istringstream s(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
            UdpTableRow r;
            r.v6 = v6;
            if (!(s >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> r.inode)) continue;
            const auto colon = local.find(':');
            if (colon == std::string::npos) continue;
            r.addr = local.substr(0, colon);
            r.port = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

// The inodes of this process's open sockets.
inline std::set<std::uint64_t> own_socket_inodes() {
    std::set<std::uint64_t> inodes;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return inodes;
    while (const dirent* e = ::readdir(dir)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, static_cast<std::size_t>(n));
        if (t.starts_with("socket:[")) inodes.insert(std::stoull(t.substr(8)));
    }
    ::closedir(dir);
    return inodes;
}

// This process's UDP sockets, and for each one the other sockets of the machine (any process) that
// hold its address too, one line per such pair.
struct OwnUdpSockets {
    std::vector<UdpTableRow> own;
    std::vector<std::string> shared;
};

// The kernel writes its table a page per read and finds its place again by counting rows, so
// sockets that other processes open or close meanwhile can push rows past a reader: a reading can
// miss a few. Read again until all `expected` of ours are in one reading (a bounded number of times).
inline OwnUdpSockets own_udp_sockets(std::size_t expected = 0) {
    OwnUdpSockets result;
    for (int attempt = 0; attempt < 50; ++attempt) {
        result = {};
        const auto table = udp_table();
        const auto inodes = own_socket_inodes();
        for (const auto& r : table) {
            if (!inodes.contains(r.inode)) continue;
            result.own.push_back(r);
            for (const auto& o : table) {
                if (o.inode != r.inode && r.overlaps(o)) result.shared.push_back(r.text() + " shares with " + o.text());
            }
        }
        if (result.own.size() >= expected) break;
    }
    return result;
}

}  // namespace kiv::test
