#include "util/wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kiv {

std::expected<WakeFd, OsError> WakeFd::create() noexcept {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(OsError::last());
    return WakeFd(fd);
}

WakeFd& WakeFd::operator=(WakeFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

WakeFd::~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() noexcept {
    const std::uint64_t one = 1;
    // Only a counter overflow could refuse it, and the descriptor is readable then anyway.
    (void)!::write(fd_, &one, sizeof one);
}

}  // namespace kiv
