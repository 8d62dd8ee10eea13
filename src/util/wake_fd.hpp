#pragma once
// A descriptor through which one thread wakes another that is blocked in poll(): signal() makes it
// readable for good (an eventfd), so a wake is never lost, whether it comes before or during the wait.
#include <expected>

#include "util/os_error.hpp"

namespace kiv {

class WakeFd {
public:
    static std::expected<WakeFd, OsError> create() noexcept;
    WakeFd(WakeFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    WakeFd& operator=(WakeFd&& o) noexcept;
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    ~WakeFd();

    // Poll it for POLLIN.
    int fd() const noexcept { return fd_; }
    void signal() noexcept;

private:
    explicit WakeFd(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kiv
