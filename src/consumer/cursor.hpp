#pragma once
// The composite cursor: for each shard, the position id of the last event a consumer
// took from it. Exchanged as standard base64 of a compact JSON object
// {"<shard>":"<position id>",...}.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::consumer {

// Immutable, shared: copies of a cursor share the id texts.
using PositionId = std::shared_ptr<const std::string>;

class CompositeCursor {
public:
    using Map = std::unordered_map<std::uint16_t, PositionId>;

    CompositeCursor() = default;

    void set(std::uint16_t shard, PositionId id) { positions_[shard] = std::move(id); }
    void set(std::uint16_t shard, std::string id) {
        set(shard, std::make_shared<const std::string>(std::move(id)));
    }
    // The shard's position, or nullptr when it has none.
    const PositionId& get(std::uint16_t shard) const noexcept;
    void remove(std::uint16_t shard) noexcept { positions_.erase(shard); }

    bool empty() const noexcept { return positions_.empty(); }
    std::size_t size() const noexcept { return positions_.size(); }
    const Map& positions() const noexcept { return positions_; }

    CompositeCursor clone() const { return *this; }

    // Base64 of the compact JSON form. Member order follows the map.
    std::string encode() const;
    // Strict reading; the error is the detail text (base64 fault, JSON reader fault with
    // line and column, or a bad shard key). Never returns a partial cursor.
    static std::expected<CompositeCursor, std::string> decode(std::string_view text);

    // Same shard ids with byte-identical id texts.
    friend bool operator==(const CompositeCursor& a, const CompositeCursor& b) noexcept;

private:
    Map positions_;
};

}  // namespace kiv::consumer
