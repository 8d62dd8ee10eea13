// The receive side of the packet cipher under a fixed key: the replay window checked against a
// plain model, outside ciphertexts opened, and sealed payloads opened after the input's changes
// (a changed byte must be refused, an unchanged one accepted).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <vector>

#include "transport/cipher.hpp"

namespace {

using namespace kiv::transport;

// Hands out the fuzz bytes from front to back. A take copies all n bytes or, when fewer are left,
// nothing, and then leaves the position where it was.
struct Input {
    const std::uint8_t* p;
    std::size_t left;
    bool take(void* out, std::size_t n) {
        if (left < n) return false;
        // An empty vector may give a null data(), which memcpy must not get even for zero bytes.
        if (n == 0) return true;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

// Which counters the window must accept: never u64::MAX, any counter ahead, at most WINDOW behind
// the highest, and each only once.
struct WindowModel {
    // One past the highest committed counter; 0 means that nothing has been committed yet.
    std::uint64_t next = 0;
    std::set<std::uint64_t> seen;
    bool check(std::uint64_t c) const {
        if (c == UINT64_MAX) return false;
        if (c >= next) return true;
        // Here c is below next, so the subtraction cannot wrap. With next at 10, counter 9 is 0
        // behind the highest and counter 7 is 2 behind.
        return next - 1 - c < ReplayWindow::WINDOW && !seen.contains(c);
    }
    bool commit(std::uint64_t c) {
        // Once UINT64_MAX - 1 is committed, next is UINT64_MAX and every later commit is refused,
        // although check still accepts unseen counters inside the window.
        if (c == UINT64_MAX || next == UINT64_MAX) return false;
        if (c < next && (next - 1 - c >= ReplayWindow::WINDOW || seen.contains(c))) return false;
        seen.insert(c);
        if (c >= next) next = c + 1;
        while (!seen.empty() && next - *seen.begin() > ReplayWindow::WINDOW) seen.erase(seen.begin());
        return true;
    }
};

const Key& fixed_key() {
    static const Key key = [] {
        std::array<std::uint8_t, 32> k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
        return Key(std::span<const std::uint8_t, 32>(k));
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t kPrefix = 0x01020304;
    Input in{data, size};
    ReplayWindow window;
    WindowModel model;
    // Both ciphers share key and prefix, so that rx can open what tx seals.
    PacketCipher rx(fixed_key(), kPrefix);
    PacketCipher tx(fixed_key(), kPrefix);

    std::uint8_t op = 0;
    // The window, the model and both ciphers live across operations, so one input plays a whole
    // sequence; an operand cut short ends the run.
    while (in.take(&op, 1)) {
        switch (op % 4) {
            case 0: {  // a counter near the window's front
                std::int16_t delta = 0;
                if (!in.take(&delta, sizeof delta)) return 0;
                // The signed step is added modulo 2^64: with next at 5, -1 gives 4; with next at 0
                // it gives UINT64_MAX, which the model refuses.
                const std::uint64_t c = window.next() + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
                // Check is compared before commit, because a commit changes the answer for the
                // same counter.
                if (window.check(c) != model.check(c)) std::abort();
                if (window.commit(c) != model.commit(c)) std::abort();
                break;
            }
            case 1: {  // any counter
                std::uint64_t c = 0;
                if (!in.take(&c, sizeof c)) return 0;
                if (window.check(c) != model.check(c)) std::abort();
                if (window.commit(c) != model.commit(c)) std::abort();
                if (window.next() != model.next) std::abort();
                break;
            }
            case 2: {  // outside ciphertext
                std::uint64_t c = 0;
                AssociatedData ad{};
                std::uint8_t n = 0;
                if (!in.take(&c, sizeof c) || !in.take(ad.data(), ad.size()) || !in.take(&n, 1)) return 0;
                // Capped at the bytes left, so the take below cannot fail.
                std::vector<std::uint8_t> sealed(std::min<std::size_t>(n, in.left));
                (void)in.take(sealed.data(), sealed.size());
                // The counter is updated only after the ciphertext has opened, so a forged one
                // never gets that far.
                if (rx.check_rx_counter(c) && rx.decrypt(c, ad, sealed)) (void)rx.update_rx_counter(c);
                break;
            }
            default: {  // a sealed payload, perhaps with one byte changed
                std::uint8_t n = 0, flip_at = 0, flip = 0;
                if (!in.take(&n, 1) || !in.take(&flip_at, 1) || !in.take(&flip, 1)) return 0;
                AssociatedData ad{};
                std::vector<std::uint8_t> buf(std::min<std::size_t>(n, in.left));
                (void)in.take(buf.data(), buf.size());
                // Sealing overwrites buf, so the comparison below needs this copy.
                const std::vector<std::uint8_t> plain = buf;
                auto c = tx.encrypt_in_place(ad, buf);
                if (!c) std::abort();
                if (buf.size() != plain.size() + TAG_SIZE) std::abort();
                // The tag keeps buf from being empty even for an empty payload. In a 20-byte
                // buffer, flip_at 45 picks byte 5; a flip of 0 changes nothing, and the open must
                // then succeed.
                buf[flip_at % buf.size()] ^= flip;
                auto opened = rx.decrypt(*c, ad, buf);
                if (opened.has_value() != (flip == 0)) std::abort();
                if (opened && (opened->size() != plain.size() ||
                               (!plain.empty() && std::memcmp(opened->data(), plain.data(), plain.size()) != 0))) {
                    std::abort();
                }
                break;
            }
        }
    }
    return 0;
}
