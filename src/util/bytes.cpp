/*
 * Builds buffers whose shared_ptr keeps the storage alive while pointing straight at its bytes;
 * slices copy that pointer and narrow the range. Empty results hold no storage.
 */
#include "util/bytes.hpp"

#include <algorithm>

namespace kiv {

Bytes Bytes::copy_from(const void* data, std::size_t len) {
    if (len == 0) return {};
    // One allocation for the reference count and the bytes together.
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(len);
    std::memcpy(buf.get(), data, len);
    return Bytes(std::shared_ptr<const std::uint8_t>(buf, buf.get()), 0, len);
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& v) {
    if (v.empty()) return {};
    auto holder = std::make_shared<std::vector<std::uint8_t>>(std::move(v));
    const std::uint8_t* p = holder->data();
    std::size_t n = holder->size();
    return Bytes(std::shared_ptr<const std::uint8_t>(std::move(holder), p), 0, n);
}

Bytes Bytes::from_string(std::string&& s) {
    if (s.empty()) return {};
    auto holder = std::make_shared<std::string>(std::move(s));
    // Taken from the moved-to string: a short one keeps its characters inside the object, so a
    // pointer read before the move would not point into the holder.
    auto p = reinterpret_cast<const std::uint8_t*>(holder->data());
    std::size_t n = holder->size();
    return Bytes(std::shared_ptr<const std::uint8_t>(std::move(holder), p), 0, n);
}

Bytes Bytes::slice(std::size_t offset, std::size_t len) const noexcept {
    offset = std::min(offset, len_);
    // With offset clamped first, the subtraction cannot wrap: slice(8, 5) of 10 bytes gives 2.
    len = std::min(len, len_ - offset);
    if (len == 0) return {};
    return Bytes(base_, off_ + offset, len);
}

}  // namespace kiv
