#pragma once
// Reading the configuration JSON of kiv_init into plain settings. Every failure is a nullopt:
// kiv_init then returns NULL and the host learns nothing more.
#include <optional>
#include <string_view>

#include "event/config.hpp"
#include "host/settings.hpp"
#include "util/json.hpp"

namespace kiv::ffi {

// The settings a host gives; the JSON names the transport's section "kiv".
using BusSettings = host::BusSettings;
using RedisSection = host::RedisSettings;
using KivSection = host::TransportSettings;

// Reads the top-level value. A value that is not an object gives all defaults. Secret strings
// inside `config` are wiped once read.
std::optional<BusSettings> read_bus_settings(json::Json& config);

// The builder for these settings (host::builder_for): only the shard count, ring capacity,
// backpressure mode and adapter are set; everything else keeps the builder's defaults. Never
// empty: the reader has checked everything the translation needs.
inline std::optional<EventBusConfigBuilder> to_builder(const BusSettings& s) { return host::builder_for(s); }

// True for "a.b.c.d:port" and "[v6]:port" with numeric addresses only.
bool is_socket_address(std::string_view text) noexcept;

}  // namespace kiv::ffi
