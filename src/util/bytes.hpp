#pragma once
// Shared immutable byte buffers. Copying a Bytes shares the underlying storage
// (reference counted); slicing shares it too. Nothing here copies bytes except
// the explicit constructors from foreign memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

class Bytes {
public:
    Bytes() = default;

    // Copies the given bytes into a new shared buffer.
    static Bytes copy_from(const void* data, std::size_t len);
    static Bytes copy_from(std::span<const std::uint8_t> s) { return copy_from(s.data(), s.size()); }
    static Bytes copy_from(std::string_view s) { return copy_from(s.data(), s.size()); }
    // Takes ownership of a vector without copying its bytes.
    static Bytes from_vector(std::vector<std::uint8_t>&& v);
    static Bytes from_string(std::string&& s);
    // Shares a buffer the caller filled (its first `len` bytes) without copying; the buffer is freed
    // with its last holder.
    static Bytes from_shared(std::shared_ptr<const std::uint8_t> base, std::size_t len) noexcept {
        if (len == 0 || !base) return {};
        return Bytes(std::move(base), 0, len);
    }

    const std::uint8_t* data() const noexcept { return base_ ? base_.get() + off_ : nullptr; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

    std::span<const std::uint8_t> span() const noexcept { return {data(), len_}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data()), len_};
    }
    std::string to_string() const { return std::string(view()); }
    std::vector<std::uint8_t> to_vector() const { return {data(), data() + len_}; }

    // A sub-range sharing this buffer. Out-of-range arguments are clamped.
    Bytes slice(std::size_t offset, std::size_t len) const noexcept;
    Bytes slice(std::size_t offset) const noexcept { return slice(offset, len_); }

    // How many holders share the storage (for tests and diagnostics).
    long use_count() const noexcept { return base_.use_count(); }
    // True when both refer to the very same memory.
    bool same_storage(const Bytes& o) const noexcept { return base_ == o.base_; }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
        return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data(), b.data(), a.len_) == 0);
    }

private:
    Bytes(std::shared_ptr<const std::uint8_t> base, std::size_t off, std::size_t len)
        : base_(std::move(base)), off_(off), len_(len) {}

    std::shared_ptr<const std::uint8_t> base_;
    std::size_t off_ = 0;
    std::size_t len_ = 0;
};

}  // namespace kiv
