/*
 * Pairs a failure kind with a message and passes it by value through std::expected instead of
 * throwing. Callers can branch on kind() and use display() for text. AdapterError and IngestError
 * are separate types whose kinds overlap in name, so a Backpressure from the backend and one from
 * a full ring buffer cannot be mixed up. The factories take a message for the kinds that have one.
 */
#pragma once
// The failures of adapter operations (and of bus construction) and of ingest.
#include <cstdint>
#include <expected>
#include <string>

namespace kiv {

class AdapterError {
public:
    enum class Kind : std::uint8_t { Transient, Fatal, Backpressure, Connection, Serialization };

    // Not explicit, which lets the factories below return a braced pair.
    AdapterError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static AdapterError transient(std::string m) { return {Kind::Transient, std::move(m)}; }
    static AdapterError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
    static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
    static AdapterError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
    // The payload is the JSON reader's own error text.
    static AdapterError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }

    Kind kind() const noexcept { return kind_; }
    // The payload text (empty for Backpressure).
    const std::string& message() const noexcept { return message_; }
    // Transient failures and backend backpressure may be retried by batch dispatch.
    bool is_retryable() const noexcept { return kind_ == Kind::Transient || kind_ == Kind::Backpressure; }
    std::string display() const;

    // Message text counts too: two Transient errors with different texts are unequal.
    friend bool operator==(const AdapterError&, const AdapterError&) = default;

private:
    Kind kind_;
    std::string message_;
};

// With no argument, AdapterResult<> is the result of an operation that yields nothing but success
// or failure.
template <class T = void>
using AdapterResult = std::expected<T, AdapterError>;

class IngestError {
public:
    enum class Kind : std::uint8_t { Backpressure, Sampled, NoRoutableShard, ShuttingDown, Serialization };

    // Explicit because the message has a default: otherwise a bare Kind would convert to an
    // IngestError.
    explicit IngestError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

    static IngestError backpressure() { return IngestError(Kind::Backpressure); }
    static IngestError sampled() { return IngestError(Kind::Sampled); }
    static IngestError no_routable_shard() { return IngestError(Kind::NoRoutableShard); }
    static IngestError shutting_down() { return IngestError(Kind::ShuttingDown); }
    static IngestError serialization(std::string m) { return IngestError(Kind::Serialization, std::move(m)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    std::string display() const;

    friend bool operator==(const IngestError&, const IngestError&) = default;

private:
    Kind kind_;
    std::string message_;
};

template <class T>
using IngestResult = std::expected<T, IngestError>;

}  // namespace kiv
