// A node without a migration handler reads any peer's migration message to decide whether to
// refuse it. It must answer exactly the messages the migration codec decodes as TakeSnapshot or
// SnapshotReady, for the daemon they name, and the answer must decode as the refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "compute/wire.hpp"
#include "mesh/migration_refusal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv;
    const std::span<const std::uint8_t> in(data, size);
    const auto origin = mesh::refusable_migration_origin(in);
    const auto decoded = compute::wire::decode(in);
    const bool answered = decoded && decoded->index() <= 1;
    if (origin.has_value() != answered) std::abort();
    if (!origin) return 0;
    if (*origin != compute::daemon_origin_of(*decoded)) std::abort();
    const auto reply = compute::wire::decode(mesh::encode_migration_unsupported(*origin));
    const compute::MigrationMessage expect =
        compute::msg::MigrationFailed{*origin, compute::MigrationFailureReason::migration_unsupported()};
    if (!reply || *reply != expect) std::abort();
    return 0;
}
