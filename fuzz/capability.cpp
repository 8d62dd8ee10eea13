// Capability sets and signed capability announcements from peers. What reads must write a text
// that reads back to the same value; an announcement that verifies must still verify after that.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/capability/announcement.hpp"
#include "identity/capability/capability.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::capability;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto set = parse_capability_set(text)) {
        const std::string written = to_json(*set);
        if (!written.empty()) {
            auto again = parse_capability_set(written);
            if (!again || !(*again == *set)) std::abort();
        }
    }

    if (auto ann = CapabilityAnnouncement::from_bytes(text)) {
        const bool verified = ann->verify().has_value();
        const std::string written = ann->to_bytes();
        if (!written.empty()) {
            auto again = CapabilityAnnouncement::from_bytes(written);
            if (!again || !(*again == *ann)) std::abort();
            if (again->verify().has_value() != verified) std::abort();
        }
        (void)ann->forwarded();
    }
    return 0;
}
