// The mesh configuration JSON of kiv_mesh_new, up to the finished node settings (binding a node
// for every input would measure socket set-up, not the reader). Whatever the text, the reader
// gives settings or one of its two codes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffi/mesh_config.hpp"
#include "kiv.h"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!kiv::utf8::valid(text)) return 0;
    const auto settings = kiv::ffi::read_mesh_new_config(text);
    if (!settings && settings.error() != KIV_ERR_INVALID && settings.error() != KIV_ERR_MESH_CREATE) std::abort();
    if (settings && (settings->config.bind_addr.is_unspecified() || settings->config.heartbeat_interval.count() <= 0 ||
                     settings->config.session_timeout.count() <= 0))
        std::abort();
    return 0;
}
