// Consumer filters from outside text, and matching them against outside event bytes. The whole
// input is read as a filter; then it is cut at its first NUL byte into a filter text and an event
// text to match (no NUL: the filter is matched against itself). Matching the raw bytes must give
// the answer of matching the value tree read from them (and no match when they do not read); a
// filter that asks nothing matches exactly the events that read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "consumer/filter.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)kiv::consumer::Filter::parse(input);
    const std::size_t cut = input.find('\0');
    const std::string_view filter_text = input.substr(0, cut);
    const std::string_view event_text = cut == std::string_view::npos ? input : input.substr(cut + 1);
    const auto event = kiv::json::parse(event_text);

    static const auto any = kiv::consumer::Filter::parse(R"({"$not":{"$and":[]}})");
    if (kiv::consumer::event_matches_filter(event_text, *any) != event.has_value()) std::abort();

    auto filter = kiv::consumer::Filter::parse(filter_text);
    if (!filter) return 0;
    const bool raw = kiv::consumer::event_matches_filter(event_text, *filter);
    if (raw != (event && filter->matches(*event))) std::abort();
    for (const auto& member : filter->children())
        if (kiv::consumer::event_matches_filter(event_text, member) != (event && member.matches(*event))) std::abort();
    return 0;
}
