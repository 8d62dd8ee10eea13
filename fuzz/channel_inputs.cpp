// The channel texts of the C interface (a registration, the options of a publish): a configuration
// or one of their two codes, never anything else; an accepted registration always has a valid name.
// The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffi/channel_json.hpp"
#include "kiv.h"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!kiv::utf8::valid(text)) return 0;
    if (data[0] & 1) {
        const auto options = kiv::ffi::read_publish_config(text);
        if (!options && options.error() != KIV_ERR_INVALID && options.error() != KIV_ERR_CHANNEL) std::abort();
        if (options && options->max_inflight > 0xFFFF'FFFFu) std::abort();
        return 0;
    }
    const auto config = kiv::ffi::read_channel_config(text);
    if (!config && config.error() != KIV_ERR_INVALID && config.error() != KIV_ERR_CHANNEL) std::abort();
    if (config && !kiv::mesh::ChannelName::create(config->channel_id.name().view())) std::abort();
    return 0;
}
