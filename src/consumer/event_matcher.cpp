// Matching raw event bytes: in place where this build and the event allow (the structural walk
// for plain events, simdjson's tape for the rest), else the full parse into a value tree.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "consumer/filter.hpp"
#include "consumer/filter_in_place.hpp"

#if KIV_FILTER_FAST_PATH
#include "consumer/filter_program.hpp"
#include "consumer/filter_structure.hpp"
#include "consumer/filter_tape.hpp"
#endif

namespace kiv::consumer {

#if KIV_FILTER_FAST_PATH

namespace {

// Parsed documents larger than this give their buffers back after the call.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

}  // namespace

struct EventMatcher::Impl {
    simdjson::dom::parser parser;
    bool allocated = false;
    // Per node of the program: the index of the event's value there (kNoValue: none).
    std::vector<std::size_t> at;
    // For the structural reading: the event copied with the padding the first stage reads
    // past its end.
    std::unique_ptr<char[]> text;
    std::size_t text_capacity = 0;

    // The answer read in place, or nothing when only the full parse can decide the event.
    std::optional<bool> match(std::string_view raw, const FilterProgram& p) {
        if (!allocated) {
            // Depth is fixed here and kept when the parser grows for a larger document. The
            // parser counts one level more than the value-tree reader for the same nesting.
            if (parser.allocate(4096, json::kMaxDepth + 1) != simdjson::SUCCESS) return false;
            allocated = true;
        }
        if (const auto simple = match_structure(raw, p)) return *simple;
        auto parsed = parser.parse(raw.data(), raw.size(), /*realloc_if_needed=*/true);
        switch (parsed.error()) {
            case simdjson::SUCCESS: {
                const Tape tape(parser.doc);
                if (at.size() < p.nodes.size()) at.resize(p.nodes.size());
                resolve(p, tape, at.data());
                return p.run(at.data(), [&](std::size_t i, const FilterProgram::Value& v) {
                    return tape_value_equal(p, tape, i, v);
                });
            }
            case simdjson::DEPTH_ERROR:
            case simdjson::CAPACITY:
            case simdjson::MEMALLOC:
                return false;
            default:
                // simdjson refuses a few documents the value-tree reader accepts (integers
                // beyond 64 bits, which are doubles there); let that reader decide.
                return std::nullopt;
        }
    }

    // The answer from the structural reading, or nothing when it does not vouch for the event.
    std::optional<bool> match_structure(std::string_view raw, const FilterProgram& p) {
        const std::size_t size = raw.size();
        // The first stage may only be given documents smaller than the parser's capacity.
        if (!p.structural || size >= parser.capacity()) return std::nullopt;
        if (std::memchr(raw.data(), '\\', size) != nullptr) return std::nullopt;
        if (text_capacity < parser.capacity()) {
            text.reset(new char[parser.capacity() + simdjson::SIMDJSON_PADDING]());
            text_capacity = parser.capacity();
        }
        std::memcpy(text.get(), raw.data(), size);
        std::memset(text.get() + size, 0, 16);  // ends any scalar or literal cut off by the end
        auto& stages = *parser.implementation;
        if (stages.stage1(reinterpret_cast<const std::uint8_t*>(text.get()), size, simdjson::stage1_mode::regular) !=
            simdjson::SUCCESS)
            return std::nullopt;
        if (at.size() < p.nodes.size()) at.resize(p.nodes.size());
        // The first stage leaves room for these two (its index holds more entries than the
        // document has bytes), and writes the same itself.
        const std::uint32_t n = stages.n_structural_indexes;
        stages.structural_indexes[n] = stages.structural_indexes[n + 1] = static_cast<std::uint32_t>(size);
        const Structure s(text.get(), stages.structural_indexes.get());
        if (!s.read(n, p, at.data())) return std::nullopt;
        return p.run(at.data(), [&](std::size_t i, const FilterProgram::Value& v) {
            return structure_value_equal(p, s, i, v);
        });
    }
};

#else

struct EventMatcher::Impl {};

#endif  // KIV_FILTER_FAST_PATH

EventMatcher::EventMatcher() = default;
EventMatcher::~EventMatcher() = default;

bool EventMatcher::matches(std::string_view raw, const Filter& filter) noexcept {
    if (raw.empty()) return false;  // not a JSON document (and may carry no buffer at all)
#if KIV_FILTER_FAST_PATH
    try {
        if (!impl_) impl_ = std::make_unique<Impl>();
        std::shared_ptr<const FilterProgram> own;
        const FilterProgram* program = filter.program_.get();
        if (program == nullptr) {
            own = FilterProgram::compile(filter);
            program = own.get();
        }
        const std::optional<bool> in_place = impl_->match(raw, *program);
        if (impl_->parser.capacity() > kKeepCapacity) impl_.reset();
        if (in_place) return *in_place;
    } catch (...) {
        impl_.reset();
        return false;
    }
#endif
    return matches_full_parse(raw, filter);
}

bool EventMatcher::matches_full_parse(std::string_view raw, const Filter& filter) noexcept {
    if (raw.empty()) return false;
    try {
        // The reader bounds nesting as Filter::matches would check it.
        const auto doc = json::parse(raw);
        return doc && filter.matches_unchecked(*doc);
    } catch (...) {
        return false;
    }
}

bool event_matches_filter(std::string_view raw, const Filter& filter) noexcept {
    thread_local EventMatcher matcher;
    return matcher.matches(raw, filter);
}

}  // namespace kiv::consumer
