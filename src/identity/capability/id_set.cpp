/*
 * Fixes the key on first call, thread-safely, so hashes stay comparable process-wide.
 */
#include "identity/capability/id_set.hpp"

#include "util/random.hpp"

namespace kiv::capability::detail {

std::uint64_t IdSet::key() noexcept {
    static const std::uint64_t k = random::u64_or_fatal("keying the capability index");
    return k;
}

}  // namespace kiv::capability::detail
