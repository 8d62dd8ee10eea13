/*
 * Turns error kinds into readable text, adding the stored message where the kind carries one;
 * fixed-text kinds such as Backpressure ignore it.
 */
#include "event/error.hpp"

namespace kiv {

std::string AdapterError::display() const {
    switch (kind_) {
        case Kind::Transient: return "transient error: " + message_;
        case Kind::Fatal: return "fatal error: " + message_;
        case Kind::Backpressure: return "backend backpressure";
        case Kind::Connection: return "connection error: " + message_;
        case Kind::Serialization: return "serialization error: " + message_;
    }
    // Reached only when kind_ holds no listed value; without a default label, compilers can still
    // warn about a Kind missing from the switch.
    return "fatal error: " + message_;
}

std::string IngestError::display() const {
    switch (kind_) {
        case Kind::Backpressure: return "backpressure: ring buffer full";
        case Kind::Sampled: return "event dropped due to sampling";
        case Kind::NoRoutableShard: return "event has no routable shard";
        case Kind::ShuttingDown: return "event bus is shutting down";
        case Kind::Serialization: return "serialization error: " + message_;
    }
    return "serialization error: " + message_;
}

}  // namespace kiv
