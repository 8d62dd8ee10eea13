// The hosts' capability texts (capability sets, filters, requirements, scopes). The first input
// byte picks the form; the rest is the text. A text is taken whole or refused whole, and what is
// taken keeps the invariants the conversions promise.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffi/capability_json.hpp"
#include "util/utf8.hpp"

namespace {
void require(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!kiv::utf8::valid(text)) return 0;
    using kiv::capability::Modality;
    switch (data[0] % 4) {
        case 0:
            if (const auto set = kiv::ffi::read_capability_set(text)) {
                for (const auto& m : set->models) require(!m.modalities.empty() && m.modalities[0] == Modality::Text);
                for (const auto& t : set->tools) require(!t.version.empty() || text.find("\"\"") != text.npos);
            }
            break;
        case 1:
            if (const auto f = kiv::ffi::read_capability_filter(text))
                require(f->require_gpu || (!f->gpu_vendor && !f->min_vram_mb));
            break;
        case 2:
            if (const auto r = kiv::ffi::read_capability_requirement(text))
                for (float w : {r->prefer_more_memory, r->prefer_more_vram, r->prefer_faster_inference,
                                r->prefer_loaded_models})
                    require(w >= 0.0f && w <= 1.0f);
            break;
        default:
            if (const auto s = kiv::ffi::read_scope_filter(text))
                require(std::none_of(s->many.begin(), s->many.end(), [](const auto& t) { return t.empty(); }));
            break;
    }
    return 0;
}
