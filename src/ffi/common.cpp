/*
 * Allocates what is handed to hosts with the C allocator and releases it through the free entries
 * at the end, so the two sides must change together. It also links handle records into a
 * process-wide list and waits for running calls to leave a handle. That wait only watches the
 * counter, so the handle must be marked released beforehand.
 */
#include "ffi/common.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kiv.h"
#include "util/clock.hpp"

namespace kiv::ffi {

char* dup_text(std::string_view text) noexcept {
    auto* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

std::int32_t write_string_out(std::string_view text, char** out, std::size_t* out_len) noexcept {
    // A host reading up to the first NUL would see a shortened text.
    if (text.find('\0') != std::string_view::npos) return KIV_ERR_INTERNAL;
    char* p = dup_text(text);
    if (p == nullptr) return KIV_ERR_INTERNAL;
    *out = p;
    *out_len = text.size();
    return KIV_OK;
}

bool alloc_bytes(const void* data, std::size_t len, std::uint8_t** out, std::size_t* out_len) noexcept {
    if (len == 0) {
        *out = nullptr;
        *out_len = 0;
        return true;
    }
    auto* p = static_cast<std::uint8_t*>(std::malloc(len));
    if (p == nullptr) return false;
    std::memcpy(p, data, len);
    *out = p;
    *out_len = len;
    return true;
}

namespace {
std::atomic<Tombstone*> all_records{nullptr};
}  // namespace

void keep_for_process(Tombstone* record) noexcept {
    Tombstone* head = all_records.load(std::memory_order_relaxed);
    do {
        // Set again on each pass, because a failed exchange reloads head.
        record->next_record = head;
    } while (!all_records.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
}

bool wait_until_idle(const std::atomic<std::uint32_t>& in_flight) noexcept {
    const std::uint64_t start = clock::mono_ns();
    while (in_flight.load(std::memory_order_seq_cst) != 0) {
        // Whole seconds are compared: 4.9 s counts as 4 and waits on, 5.0 s gives up.
        if ((clock::mono_ns() - start) / 1'000'000'000u > 4) return false;
        // sleep_for resumes an interrupted sleep for the time that remains.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kiv::ffi

extern "C" {

KIV_API const char* kiv_version(void) { return "0.8.0"; }

KIV_API void kiv_free_string(char* s) { std::free(s); }

KIV_API void kiv_free_bytes(uint8_t* ptr, size_t len) {
    // Length 0 frees nothing, matching the null that alloc_bytes stores for empty input.
    if (ptr != nullptr && static_cast<std::int64_t>(len) > 0) std::free(ptr);
}

}  // extern "C"
