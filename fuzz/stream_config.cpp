// The stream options JSON of kiv_mesh_open_stream: options or one of its two codes, and a weight
// of at least 1 whatever the text said.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffi/stream_config.hpp"
#include "kiv.h"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!kiv::utf8::valid(text)) return 0;
    const auto options = kiv::ffi::read_stream_open_config(text);
    if (!options && options.error() != KIV_ERR_INVALID && options.error() != KIV_ERR_TRANSPORT) std::abort();
    if (options && options->fairness_weight == 0) std::abort();
    return 0;
}
