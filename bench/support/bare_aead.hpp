#pragma once
// The physical reference of every encrypted UDP path: events framed as packets frame them (a u32
// length, then the bytes; at most 8112 framed bytes per datagram behind a 64-byte header), each
// datagram sealed in place with libsodium's ChaCha20-Poly1305 IETF (the header's first 52 bytes as
// associated data, a 4-byte prefix and the 8-byte counter as nonce), sent with sendmmsg, received
// with recvmmsg (64 per call) by a thread blocked in the kernel, opened in place and split back into
// events. No sessions, replay window, queues or runtime: the floor under the transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "support/setup.hpp"

namespace kiv::bench {

inline constexpr std::size_t kBareHeader = 64;
inline constexpr std::size_t kBareTag = 16;
inline constexpr std::size_t kBareMaxFramed = 8112;
inline constexpr std::size_t kBareMaxDatagram = kBareHeader + kBareMaxFramed + kBareTag;
inline constexpr std::size_t kBareBatch = 64;  // datagrams per sendmmsg / recvmmsg

// A UDP socket on 127.0.0.1 with both kernel buffers at `buffer` bytes.
inline int bare_socket(int buffer, sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("bare UDP socket on 127.0.0.1", std::strerror(errno));
    return fd;
}

using BareKey = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES>;

inline std::array<std::uint8_t, 12> bare_nonce(const std::uint8_t* header) {
    std::array<std::uint8_t, 12> n;
    std::memcpy(n.data(), header + 12, 12);  // prefix and counter, as the header carries them
    return n;
}

// Seals events into datagrams and sends them, kBareBatch datagrams per system call. One sender
// per thread.
class BareAeadSender {
public:
    BareAeadSender(int buffer, const BareKey& key) : key_(key), fd_(bare_socket(buffer, local_)) {
        slots_.resize(kBareBatch, std::vector<std::uint8_t>(kBareMaxDatagram));
    }
    ~BareAeadSender() { ::close(fd_); }
    BareAeadSender(const BareAeadSender&) = delete;
    BareAeadSender& operator=(const BareAeadSender&) = delete;

    // Frames the events into as few datagrams as fit, seals and sends them to `to`; the number of
    // datagrams the kernel took.
    template <class Events>
    std::size_t send(const Events& events, const sockaddr_in& to) {
        std::size_t sent = 0, filled = 0, framed = 0, count = 0;
        auto close_datagram = [&] {
            seal(slots_[filled], framed, count);
            lens_[filled] = kBareHeader + framed + kBareTag;
            ++filled;
            framed = count = 0;
            if (filled == kBareBatch) {
                sent += flush(filled, to);
                filled = 0;
            }
        };
        for (const auto& ev : events) {
            const std::size_t n = std::size(ev);
            if (count > 0 && framed + 4 + n > kBareMaxFramed) close_datagram();
            std::uint8_t* w = slots_[filled].data() + kBareHeader + framed;
            const auto len = static_cast<std::uint32_t>(n);
            std::memcpy(w, &len, 4);
            std::memcpy(w + 4, std::data(ev), n);
            framed += 4 + n;
            ++count;
        }
        if (count > 0) close_datagram();
        if (filled > 0) sent += flush(filled, to);
        return sent;
    }

    // Seals one datagram per destination, each under its own key, all carrying the same events
    // (a fan-out: the frames written once, copied into each recipient's datagram and sealed there),
    // and sends them kBareBatch per system call; datagrams the kernel took.
    template <class Events>
    std::size_t fan_out(const Events& events, std::span<const sockaddr_in> to, std::span<const BareKey> keys) {
        std::size_t framed = 0, count = 0;
        frames_.resize(kBareMaxFramed);
        for (const auto& ev : events) {
            const auto len = static_cast<std::uint32_t>(std::size(ev));
            std::memcpy(frames_.data() + framed, &len, 4);
            std::memcpy(frames_.data() + framed + 4, std::data(ev), len);
            framed += 4 + len;
            ++count;
        }
        std::size_t sent = 0;
        for (std::size_t base = 0; base < to.size(); base += kBareBatch) {
            const std::size_t n = std::min(kBareBatch, to.size() - base);
            for (std::size_t i = 0; i < n; ++i) {
                std::memcpy(slots_[i].data() + kBareHeader, frames_.data(), framed);
                seal(slots_[i], framed, count, &keys[base + i]);
                lens_[i] = kBareHeader + framed + kBareTag;
            }
            sent += flush(n, to.subspan(base, n));
        }
        return sent;
    }

private:
    void seal(std::vector<std::uint8_t>& d, std::size_t framed, std::size_t count, const BareKey* key = nullptr) {
        std::uint8_t* h = d.data();
        std::memset(h, 0, kBareHeader);
        h[0] = 0x49;
        h[1] = 0x4B;
        h[2] = 1;
        const std::uint64_t c = counter_++;
        std::memcpy(h + 16, &c, 8);
        const auto plen = static_cast<std::uint16_t>(framed), n = static_cast<std::uint16_t>(count);
        std::memcpy(h + 60, &plen, 2);
        std::memcpy(h + 62, &n, 2);
        const auto nonce = bare_nonce(h);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(h + kBareHeader, h + kBareHeader + framed, nullptr,
                                                           h + kBareHeader, framed, h, 52, nullptr, nonce.data(),
                                                           (key ? *key : key_).data());
    }

    std::size_t flush(std::size_t n, const sockaddr_in& to) {
        for (std::size_t i = 0; i < n; ++i) dest_[i] = to;
        return flush(n, std::span<const sockaddr_in>(dest_.data(), n));
    }

    std::size_t flush(std::size_t n, std::span<const sockaddr_in> to) {
        for (std::size_t i = 0; i < n; ++i) {
            iov_[i] = {slots_[i].data(), lens_[i]};
            msgs_[i] = {};
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
            msgs_[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to[i]);
            msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        std::size_t off = 0;
        while (off < n) {
            const int r = ::sendmmsg(fd_, msgs_.data() + off, static_cast<unsigned>(n - off), 0);
            if (r <= 0) break;
            off += static_cast<std::size_t>(r);
        }
        return off;
    }

    BareKey key_;
    sockaddr_in local_{};
    int fd_;
    std::uint64_t counter_ = 0;
    std::vector<std::vector<std::uint8_t>> slots_;
    std::vector<std::uint8_t> frames_;
    std::array<std::size_t, kBareBatch> lens_{};
    std::array<sockaddr_in, kBareBatch> dest_{};
    std::array<iovec, kBareBatch> iov_{};
    std::array<mmsghdr, kBareBatch> msgs_{};
};

// A thread blocked in recvmmsg that opens every datagram and hands each event to `on_event`
// (called on that thread with the event's bytes); counts events and datagrams that failed to open.
template <class OnEvent>
class BareAeadReceiver {
public:
    BareAeadReceiver(int buffer, const BareKey& key, OnEvent on_event)
        : key_(key), fd_(bare_socket(buffer, addr_)), on_event_(std::move(on_event)) {
        timeval tv{0, 20000};  // lets the thread see the stop flag
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~BareAeadReceiver() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    BareAeadReceiver(const BareAeadReceiver&) = delete;
    BareAeadReceiver& operator=(const BareAeadReceiver&) = delete;

    const sockaddr_in& addr() const noexcept { return addr_; }
    std::uint64_t events() const noexcept { return events_.load(std::memory_order_acquire); }
    std::uint64_t bad() const noexcept { return bad_.load(std::memory_order_relaxed); }

private:
    void run() {
        std::vector<std::vector<std::uint8_t>> bufs(kBareBatch, std::vector<std::uint8_t>(kBareMaxDatagram + 64));
        std::array<iovec, kBareBatch> iov{};
        std::array<mmsghdr, kBareBatch> msgs{};
        while (!stop_.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < kBareBatch; ++i) {
                iov[i] = {bufs[i].data(), bufs[i].size()};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd_, msgs.data(), kBareBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;
            std::uint64_t got = 0;
            for (int i = 0; i < n; ++i) got += open(bufs[static_cast<std::size_t>(i)].data(), msgs[static_cast<std::size_t>(i)].msg_len);
            events_.fetch_add(got, std::memory_order_release);
        }
    }

    std::uint64_t open(std::uint8_t* d, std::size_t len) {
        if (len < kBareHeader + kBareTag) return 0;
        const std::size_t framed = len - kBareHeader - kBareTag;
        const auto nonce = bare_nonce(d);
        std::uint8_t* body = d + kBareHeader;
        if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(body, nullptr, body, framed, body + framed, d, 52,
                                                               nonce.data(), key_.data()) != 0) {
            bad_.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        std::uint16_t count = 0;
        std::memcpy(&count, d + 62, 2);
        std::uint64_t got = 0;
        for (std::size_t pos = 0; got < count && framed - pos >= 4;) {
            std::uint32_t n = 0;
            std::memcpy(&n, body + pos, 4);
            pos += 4;
            if (framed - pos < n) break;
            on_event_(std::span<const std::uint8_t>(body + pos, n));
            pos += n;
            ++got;
        }
        return got;
    }

    BareKey key_;
    sockaddr_in addr_{};
    int fd_;
    OnEvent on_event_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> events_{0};
    std::atomic<std::uint64_t> bad_{0};
    std::thread thread_;
};

inline BareKey bare_key() {
    BareKey k;
    randombytes_buf(k.data(), k.size());
    return k;
}

}  // namespace kiv::bench
