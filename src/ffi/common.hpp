#pragma once
// Internals shared by the C entries: output helpers, the tombstone release wait, and the
// process-wide mesh runtime with its run-to-completion call.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::ffi {

// A bus handle must sit on an 8-byte boundary; anything else is treated like NULL.
inline bool bad_bus_ptr(const void* p) noexcept {
    return p == nullptr || (reinterpret_cast<std::uintptr_t>(p) & 7u) != 0;
}

// Hands `text` to the host as a NUL-terminated library allocation: *out gets the pointer,
// *out_len the length without the NUL. A text holding a NUL byte (or an allocation failure)
// stores nothing and gives -99.
std::int32_t write_string_out(std::string_view text, char** out, std::size_t* out_len) noexcept;

// Copies bytes into a fresh library allocation; an empty input stores NULL and 0. False (nothing
// stored) when the allocation fails.
bool alloc_bytes(const void* data, std::size_t len, std::uint8_t** out, std::size_t* out_len) noexcept;

// A NUL-terminated copy in the C allocator, released with kiv_free_string; nullptr on failure.
char* dup_text(std::string_view text) noexcept;

// The release rule of every freed-flag handle: waits, polling every 1 ms on the monotonic clock,
// until `in_flight` reads 0. False when at least 5 whole seconds passed first.
bool wait_until_idle(const std::atomic<std::uint32_t>& in_flight) noexcept;

// The release rule of a freed-flag handle: marks it released once (a second release gets false at
// once) and waits for the calls in flight. True when the caller may now drop the contents; false
// also when calls were still running after 5 s (the contents are then left alive).
inline bool release_once(std::atomic<std::uint8_t>& freed, const std::atomic<std::uint32_t>& in_flight) noexcept {
    std::uint8_t expected = 0;
    if (!freed.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return false;
    return wait_until_idle(in_flight);
}

// Handle records are never freed, so that a late call finds their closed state. Each one is
// linked into a process-wide list on creation: the records stay reachable for the life of the
// process rather than looking lost.
struct Tombstone {
    Tombstone* next_record = nullptr;
};
void keep_for_process(Tombstone* record) noexcept;

// Counts a call into a freed-flag handle for its whole duration. `live()` is false once the
// handle has been released; the call must then leave without touching the contents.
class FlagCall {
public:
    FlagCall(std::atomic<std::uint32_t>& in_flight, const std::atomic<std::uint8_t>& freed) noexcept
        : in_flight_(in_flight) {
        in_flight_.fetch_add(1, std::memory_order_seq_cst);
        live_ = freed.load(std::memory_order_seq_cst) == 0;
    }
    ~FlagCall() { in_flight_.fetch_sub(1, std::memory_order_seq_cst); }
    FlagCall(const FlagCall&) = delete;
    FlagCall& operator=(const FlagCall&) = delete;
    bool live() const noexcept { return live_; }

private:
    std::atomic<std::uint32_t>& in_flight_;
    bool live_ = false;
};

}  // namespace kiv::ffi
