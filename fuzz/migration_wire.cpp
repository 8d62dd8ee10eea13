// Migration messages arrive from any peer holding the mesh key: any bytes must give either
// a refusal with a text, or a message whose encoding is exactly the bytes it was read from, and
// whose kind and daemon are what the mesh's own reading of the envelope finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "compute/wire.hpp"
#include "mesh/migration_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::compute;
    const std::span<const std::uint8_t> in(data, size);
    auto m = wire::decode(in);
    if (!m) {
        if (m.error().kind != MigrationErrorKind::StateFailed || m.error().text.empty()) std::abort();
        return 0;
    }
    const auto prefix = kiv::mesh::read_migration_prefix(in);
    if (!prefix || prefix->kind != m->index() || prefix->daemon_origin != daemon_origin_of(*m)) std::abort();
    auto again = wire::encode(*m);
    if (!again || again->size() > size || !std::equal(again->begin(), again->end(), in.begin())) std::abort();
    return 0;
}
