// The configuration JSON of kiv_init, up to the finished bus configuration (starting a bus for
// every input would measure thread start-up, not the reader).
#include <cstdint>
#include <string_view>

#include "ffi/bus_config.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!kiv::utf8::valid(text)) return 0;
    auto parsed = kiv::json::parse(text);
    if (!parsed) return 0;
    auto settings = kiv::ffi::read_bus_settings(*parsed);
    if (!settings) return 0;
    auto builder = kiv::ffi::to_builder(*settings);
    if (!builder) return 0;
    (void)builder->build();
    return 0;
}
