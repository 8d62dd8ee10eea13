#pragma once
// Builds the adapter a bus configuration names.
#include <expected>
#include <memory>

#include "adapter/adapter.hpp"
#include "event/config.hpp"
#include "event/error.hpp"

namespace kiv {

// The adapter's own construction error is returned unchanged; nothing is validated here.
std::expected<std::unique_ptr<Adapter>, AdapterError> make_adapter(const AdapterConfig& config);

}  // namespace kiv
