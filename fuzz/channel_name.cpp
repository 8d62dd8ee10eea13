// Channel names arrive from peers in membership messages: any bytes must give either a name
// that keeps every rule of a channel name, or a refusal with a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/channel_name.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto name = kiv::mesh::ChannelName::create(text);
    if (!name) {
        if (name.error().display().empty()) std::abort();
        return 0;
    }
    const std::string_view n = name->view();
    if (n != text || n.empty() || n.size() > kiv::mesh::ChannelName::kMaxLen) std::abort();
    if (n.front() == '/' || n.back() == '/' || n.find("//") != std::string_view::npos) std::abort();
    for (char c : n) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '/';
        if (!ok) std::abort();
    }
    for (std::size_t at = 0; at <= n.size();) {
        std::size_t end = n.find('/', at);
        if (end == std::string_view::npos) end = n.size();
        const auto seg = n.substr(at, end - at);
        if (seg == "." || seg == "..") std::abort();
        at = end + 1;
    }
    const kiv::mesh::ChannelId id(*name);
    if (id.hash() != kiv::mesh::channel_hash(text)) std::abort();
    return 0;
}
