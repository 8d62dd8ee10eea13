#pragma once
// The 64-bit producer nonce stamped on every batch: from a small file that keeps one producer's
// nonce across restarts, or one value per process.
//
// File format, version 1: exactly 9 bytes, the version byte 0x01 then the nonce as u64 little-endian.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kiv {

// An I/O failure: an operating-system error, or invalid file content with its own text.
struct NonceFileError {
    std::error_code code;
    std::string text;  // empty: the operating system's message for code
    std::string display() const { return text.empty() ? code.message() : text; }
};

struct PersistentProducerNonce {
    std::filesystem::path path;
    std::uint64_t nonce = 0;

    // Reads the file, or creates it when it does not exist. Other read failures and invalid
    // content are returned; an invalid file is never repaired or replaced.
    static std::expected<PersistentProducerNonce, NonceFileError> load_or_create(const std::filesystem::path& path);
    // Makes a fresh nonce and writes a new file at path (through a temporary file and a rename),
    // replacing any file there.
    static std::expected<PersistentProducerNonce, NonceFileError> create_new(std::filesystem::path path);
};

// The process-wide nonce: computed once (mixing kernel random bytes), never 0.
std::uint64_t batch_process_nonce() noexcept;

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace kiv
