#pragma once
// An operating-system error number, carried as a value. Every caller that reports one uses display(),
// so the text has one form across the library: "<system text> (os error <n>)".
#include <cerrno>
#include <string>

namespace kiv {

struct OsError {
    int code = 0;

    // The calling thread's current errno.
    static OsError last() noexcept { return OsError{errno}; }

    std::string display() const;
    // The call would have had to wait (a full socket buffer, for one).
    bool would_block() const noexcept { return code == EAGAIN || code == EWOULDBLOCK; }
    friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace kiv
