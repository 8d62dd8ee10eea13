/*
 * Supplies the 64-bit nonce that identifies a producer, either kept in a small file or drawn once
 * per process. load_or_create reads the file back and checks its length and version, and falls to
 * create_new only when the file does not exist. create_new mixes a fresh value and publishes it
 * through a temporary file and a rename. batch_process_nonce touches no file and caches its value
 * for the life of the process. Both kinds of value are hashes over time, process, stack address,
 * thread and kernel randomness, and neither is ever 0.
 */
#include "bus/producer_nonce.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace kiv {

namespace {

constexpr std::uint8_t kVersion = 0x01;
// One version byte followed by the nonce as eight little-endian bytes.
constexpr std::size_t kFileLen = 9;

std::unexpected<NonceFileError> os_error(int err) {
    return std::unexpected(NonceFileError{std::error_code(err, std::system_category()), {}});
}

std::unexpected<NonceFileError> invalid_data(std::string text) {
    return std::unexpected(NonceFileError{std::make_error_code(std::errc::invalid_argument), std::move(text)});
}

// Lowest byte first whatever the host's byte order, so a nonce file reads the same on any machine:
// 0x0102 gives 02 01 and then six zero bytes.
void put_le64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le64(const std::uint8_t* in) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return v;
}

std::uint64_t thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

// SipHash-1-3 under a zero key over the thread's id.
std::uint64_t thread_hash() noexcept {
    std::uint8_t id[8];
    put_le64(id, thread_id());
    return hash::siphash13(0, 0, id, sizeof id);
}

// A deterministic text of a monotonic clock reading, cut or zero-padded to n bytes.
void mono_text(std::uint8_t* out, std::size_t n) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The text's length varies with the clock, hence the zero fill below: all n bytes go into the
    // hash and must be defined.
    const std::string text = fmt::format("mono:{}s+{}ns", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
    std::memset(out, 0, n);
    std::memcpy(out, text.data(), std::min(n, text.size()));
}

// The calling thread's random hashing key, drawn once from the kernel; each use advances k0.
struct ThreadKey {
    std::uint64_t k0 = 0, k1 = 0;
    bool ready = false;
};
thread_local ThreadKey t_key;

// Hashes the same eight zero bytes every time, so the result varies only through the key.
// Advancing k0 afterwards is what makes the two consecutive calls in file_mix use different keys.
// The key is per thread, so no lock is needed.
std::uint64_t keyed_zero_hash() noexcept {
    if (!t_key.ready) {
        std::array<std::uint8_t, 16> seed{};
        random::fill_or_fatal(seed, "seeding the producer-nonce key");
        t_key.k0 = get_le64(seed.data());
        t_key.k1 = get_le64(seed.data() + 8);
        t_key.ready = true;
    }
    const std::uint8_t zero[8] = {};
    const std::uint64_t h = hash::siphash13(t_key.k0, t_key.k1, zero, sizeof zero);
    ++t_key.k0;
    return h;
}

// Keeps 0 out of the range of nonces by mapping it to 1; other values pass unchanged.
std::uint64_t finish(std::uint64_t h) noexcept { return h == 0 ? 1 : h; }

// Fills 64 bytes without gaps: four 8-byte words, 16 bytes of clock text at 32, then two keyed
// hashes at 48 and 56. The kernel randomness enters through those hashes' key.
std::uint64_t file_mix() {
    std::uint8_t buf[64];
    int local = 0;
    put_le64(buf + 0, clock::unix_ns());
    put_le64(buf + 8, static_cast<std::uint64_t>(::getpid()));
    put_le64(buf + 16, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)));
    put_le64(buf + 24, thread_hash());
    mono_text(buf + 32, 16);
    put_le64(buf + 48, keyed_zero_hash());
    put_le64(buf + 56, keyed_zero_hash());
    return finish(hash::xxh3_64(buf, sizeof buf));
}

std::uint64_t process_mix() {
    // The 64-byte mix of time, process, stack and thread, followed by 16 kernel random bytes:
    // without them two producers started alike could share a nonce, and their consumers'
    // dedup filters would then drop one producer's events as the other's duplicates.
    std::uint8_t buf[80];
    int local = 0;
    put_le64(buf + 0, clock::unix_ns());
    put_le64(buf + 8, static_cast<std::uint64_t>(::getpid()));
    put_le64(buf + 16, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)));
    put_le64(buf + 24, thread_hash());
    mono_text(buf + 32, 32);
    random::fill_or_fatal(std::span<std::uint8_t>(buf + 64, 16), "computing the producer nonce");
    return finish(hash::xxh3_64(buf, sizeof buf));
}

// Owns one descriptor and closes it on every return path. close() resets fd_ to -1 so that the
// destructor cannot close the same number again after the system has given it to another open.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) (void)::close(fd_);
    }
    int get() const noexcept { return fd_; }
    void close() noexcept {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

}  // namespace

std::string path_display(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::expected<PersistentProducerNonce, NonceFileError> PersistentProducerNonce::load_or_create(
    const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Copied at once, because later calls may overwrite errno.
        const int err = errno;
        // Only a missing file leads to a new nonce; a file that exists but cannot be opened is an
        // error, so an established identity is not silently replaced.
        if (err == ENOENT) return create_new(path);
        return os_error(err);
    }
    // Read the whole file, keeping only what a valid file can hold and counting the rest.
    std::uint8_t head[kFileLen + 1];
    std::uint8_t scratch[4096];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t r = ::read(fd.get(), scratch, sizeof scratch);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (r == 0) break;
        // Copying stops after ten bytes while total keeps counting. A 5000-byte file arrives as,
        // say, 4096 and 904 bytes, leaves its first ten in head and is reported with its true
        // length.
        for (ssize_t i = 0; i < r && total + static_cast<std::uint64_t>(i) < sizeof head; ++i)
            head[total + static_cast<std::uint64_t>(i)] = scratch[i];
        total += static_cast<std::uint64_t>(r);
    }
    // Checked before head is used: a shorter file would leave part of head uninitialised.
    if (total != kFileLen)
        return invalid_data(fmt::format("producer-nonce file at {} has length {} (expected {} for v1)",
                                        path_display(path), total, kFileLen));
    if (head[0] != kVersion)
        return invalid_data(fmt::format(
            "producer-nonce file at {} has unknown version byte 0x{:02x} (expected 0x{:02x} for v1)",
            path_display(path), head[0], kVersion));
    return PersistentProducerNonce{path, get_le64(head + 1)};
}

std::expected<PersistentProducerNonce, NonceFileError> PersistentProducerNonce::create_new(
    std::filesystem::path path) {
    const std::uint64_t nonce = file_mix();
    const std::string tmp_name =
        path.filename().native() + fmt::format(".{}.{:x}.{}.{:x}.tmp", static_cast<long long>(::getpid()),
                                               thread_hash(), clock::unix_ns(), nonce);
    // Placed beside the target so that the rename stays within one directory and replaces the name
    // in a single step; a reader of path never sees a half-written file.
    const std::filesystem::path tmp = path.parent_path() / tmp_name;
    (void)::unlink(tmp.c_str());

    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return os_error(errno);

    std::uint8_t content[kFileLen];
    content[0] = kVersion;
    put_le64(content + 1, nonce);
    std::size_t off = 0;
    // write may take fewer bytes than asked, so off moves on by what was accepted: after 4 of 9,
    // the next call offers the remaining 5.
    while (off < kFileLen) {
        const ssize_t w = ::write(fd.get(), content + off, kFileLen - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (w == 0)
            return std::unexpected(
                NonceFileError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
        off += static_cast<std::size_t>(w);
    }
    // The content must reach storage before the rename makes it visible under the final name;
    // otherwise a crash could leave that name on an empty or partial file.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return os_error(errno);
    }
    fd.close();  // a failure to close is ignored
    if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
    return PersistentProducerNonce{std::move(path), nonce};
}

// The static is initialised once, with concurrent first callers waiting for it, so all buses in a
// process that have no nonce path share one value.
std::uint64_t batch_process_nonce() noexcept {
    static const std::uint64_t nonce = [] {
        try {
            return process_mix();
        } catch (...) {
            // Only formatting the clock text can throw; the random bytes alone still decide.
            std::uint8_t b[16];
            random::fill_or_fatal(b, "computing the producer nonce");
            return finish(hash::xxh3_64(b, sizeof b));
        }
    }();
    return nonce;
}

}  // namespace kiv
