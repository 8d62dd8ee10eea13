// The consumer-side dedup filter behind a C handle.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "adapter/redis/dedup.hpp"
#include "ffi/common.hpp"
#include "kiv.h"
#include "util/fatal.hpp"
#include "util/utf8.hpp"

struct KivDedupHandle : kiv::ffi::Tombstone {
    std::mutex mutex;
    std::optional<kiv::RedisStreamDedup> filter;
    std::atomic<std::uint32_t> in_flight{0};
    std::atomic<std::uint8_t> freed{0};
};

namespace {

constexpr std::size_t kDefaultCapacity = 4096;

// Runs `op` on the live filter under the handle's mutex; `released` when the handle is NULL or
// released. Allocation failure while remembering an id ends the process like any allocator failure.
template <class R, class Op>
R with_filter(KivDedupHandle* h, R released, Op op) noexcept {
    if (h == nullptr) return released;
    kiv::ffi::FlagCall call(h->in_flight, h->freed);
    if (!call.live()) return released;
    try {
        std::lock_guard lock(h->mutex);
        return op(*h->filter);
    } catch (const std::bad_alloc&) {
        kiv::fatal("out of memory in the dedup filter");
    } catch (...) {
        kiv::fatal("unexpected failure in the dedup filter");
    }
}

}  // namespace

extern "C" {

KIV_API KivDedupHandle* kiv_redis_dedup_new(size_t capacity) {
    if (capacity == 0) capacity = kDefaultCapacity;
    try {
        auto* h = new KivDedupHandle;
        h->filter.emplace(kiv::RedisStreamDedup::with_capacity(capacity));
        kiv::ffi::keep_for_process(h);
        return h;
    } catch (const std::bad_alloc&) {
        kiv::fatal("out of memory creating the dedup filter");
    } catch (...) {
        kiv::fatal("unexpected failure creating the dedup filter");
    }
}

KIV_API int32_t kiv_redis_dedup_is_duplicate(KivDedupHandle* h, const char* dedup_id) {
    if (h == nullptr || dedup_id == nullptr) return KIV_ERR_NULL;
    const std::size_t len = std::strlen(dedup_id);
    // The id is checked before the handle, so a bad id gives -2 even on a released handle.
    if (!kiv::utf8::valid(dedup_id, len)) return KIV_ERR_UTF8;
    return with_filter<int32_t>(h, KIV_ERR_NULL, [&](kiv::RedisStreamDedup& f) {
        return f.is_duplicate(std::string_view(dedup_id, len)) ? 1 : 0;
    });
}

KIV_API size_t kiv_redis_dedup_len(KivDedupHandle* h) {
    return with_filter<size_t>(h, 0, [](kiv::RedisStreamDedup& f) { return f.len(); });
}

KIV_API size_t kiv_redis_dedup_capacity(KivDedupHandle* h) {
    return with_filter<size_t>(h, 0, [](kiv::RedisStreamDedup& f) { return f.capacity(); });
}

KIV_API int32_t kiv_redis_dedup_is_empty(KivDedupHandle* h) {
    return with_filter<int32_t>(h, KIV_ERR_NULL, [](kiv::RedisStreamDedup& f) {
        return f.is_empty() ? 1 : 0;
    });
}

KIV_API void kiv_redis_dedup_clear(KivDedupHandle* h) {
    with_filter<int>(h, 0, [](kiv::RedisStreamDedup& f) {
        f.clear();
        return 0;
    });
}

KIV_API void kiv_redis_dedup_free(KivDedupHandle* h) {
    // Calls still inside after 5 s keep the filter alive: it is leaked rather than pulled away.
    if (h == nullptr || !kiv::ffi::release_once(h->freed, h->in_flight)) return;
    h->filter.reset();
}

}  // extern "C"
