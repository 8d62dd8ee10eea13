/*
 * Checks a bus configuration and fills in what a builder left unset. Validation stops at the first
 * broken rule and returns that one message, so the order of the tests decides which error a caller
 * sees. EventBusConfig::validate runs its own rules first, then those of the scaling policy and
 * the Redis settings if present. The builder's build() resolves defaults into a fresh
 * EventBusConfig and hands it out only after validate() accepts it.
 */
#include "event/config.hpp"

#include <sched.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

namespace kiv {

namespace {

std::unexpected<ConfigError> fail(std::string text) { return std::unexpected(ConfigError(std::move(text))); }

// Durations are unsigned in the model; a negative one fails the "> 0" rule like zero does.
bool not_positive(Duration d) noexcept { return d.count() <= 0; }

}  // namespace

ConfigResult ScalingPolicy::validate() const {
    // NaN makes every ordered comparison false, so the range test below would let it through;
    // finiteness has to be tested first.
    if (!std::isfinite(fill_ratio_threshold))
        return fail("fill_ratio_threshold must be finite (NaN/\u00b1inf rejected)");
    if (fill_ratio_threshold <= 0.0 || fill_ratio_threshold > 1.0)
        return fail("fill_ratio_threshold must be in (0.0, 1.0]");
    if (!std::isfinite(underutilized_threshold))
        return fail("underutilized_threshold must be finite (NaN/\u00b1inf rejected)");
    if (underutilized_threshold < 0.0 || underutilized_threshold > 1.0)
        return fail("underutilized_threshold must be in [0.0, 1.0]");
    if (min_shards == 0) return fail("min_shards must be > 0");
    if (max_shards < min_shards) return fail("max_shards must be >= min_shards");
    if (not_positive(cooldown)) return fail("cooldown must be > 0");
    if (not_positive(metrics_window)) return fail("metrics_window must be > 0");
    if (not_positive(scale_down_delay)) return fail("scale_down_delay must be > 0");
    return {};
}

ConfigResult RedisAdapterConfig::validate() const {
    if (url.empty()) return fail("redis url must be non-empty");
    if (pipeline_size == 0) return fail("redis pipeline_size must be > 0");
    if (not_positive(connect_timeout)) return fail("redis connect_timeout must be > 0");
    if (not_positive(command_timeout)) return fail("redis command_timeout must be > 0");
    return {};
}

ConfigResult EventBusConfig::validate() const {
    if (num_shards == 0) return fail("num_shards must be > 0");
    const std::size_t cap = ring_buffer_capacity;
    // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1536 & 1535 is
    // 1024. Zero would pass that test, hence its own check.
    if (cap == 0 || (cap & (cap - 1)) != 0) return fail("ring_buffer_capacity must be a power of 2");
    if (cap < 1024) return fail("ring_buffer_capacity must be >= 1024");
    if (not_positive(adapter_timeout)) return fail("adapter_timeout must be > 0");
    if (backpressure_mode.kind == BackpressureMode::Kind::Sample && backpressure_mode.rate == 0)
        return fail("BackpressureMode::Sample.rate must be > 0");
    if (batch.min_size == 0) return fail("min_size must be > 0");
    if (batch.max_size < batch.min_size) return fail("max_size must be >= min_size");
    if (batch.max_size > kMaxBatchSizeLimit)
        return fail(fmt::format("max_size must be <= {} (hostile-config guard against "
                                "`current_batch_size * 3 + target` overflow in adaptive batching)",
                                kMaxBatchSizeLimit));
    if (not_positive(batch.max_delay)) return fail("max_delay must be > 0");
    // The window matters to validation only in adaptive mode; otherwise zero is accepted.
    if (batch.adaptive && not_positive(batch.velocity_window))
        return fail("velocity_window must be > 0 when adaptive batching is enabled");
    if (scaling_policy) {
        // display() brings its own prefix, so the nested message becomes "scaling policy: invalid
        // configuration: cooldown must be > 0".
        if (auto r = scaling_policy->validate(); !r) return fail("scaling policy: " + r.error().display());
    }
    if (const auto* redis = adapter.redis_config()) {
        if (auto r = redis->validate(); !r) return fail("redis adapter: " + r.error().display());
    }
    return {};
}

std::expected<EventBusConfig, ConfigError> EventBusConfigBuilder::build() const {
    EventBusConfig c;
    // value_or evaluates its argument first, so the processor query runs even when a shard count
    // was set.
    c.num_shards = num_shards_.value_or(usable_processors());
    c.ring_buffer_capacity = capacity_.value_or(std::size_t{1} << 20);
    c.backpressure_mode = mode_.value_or(BackpressureMode::drop_oldest());
    c.batch = batch_.value_or(BatchConfig{});
    c.adapter_timeout = timeout_.value_or(std::chrono::seconds(30));
    switch (scaling_) {
        case Scaling::Unset:
        // An untouched builder gets a policy too, with max_shards equal to the resolved shard
        // count; therefore num_shards must be settled before this switch.
        case Scaling::Default: c.scaling_policy = ScalingPolicy::defaults(c.num_shards); break;
        case Scaling::Disabled: c.scaling_policy.reset(); break;
        case Scaling::Given: c.scaling_policy = policy_; break;
    }
    c.adapter = adapter_.value_or(AdapterConfig::noop());
    c.producer_nonce_path = nonce_path_;
    c.dispatch_retries = retries_.value_or(0);
    if (auto r = c.validate(); !r) return std::unexpected(r.error());
    return c;
}

std::uint16_t usable_processors() noexcept {
    // Machines with more than CPU_SETSIZE processors need a larger set: grow until the kernel accepts it.
    for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
        cpu_set_t* set = CPU_ALLOC(ncpu);
        if (set == nullptr) return 1;
        const std::size_t size = CPU_ALLOC_SIZE(ncpu);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which may change errno.
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) {
            if (n <= 0) return 1;
            // Cut to 65535 because a plain cast would wrap: 65536 would become 0.
            return n > 65535 ? std::uint16_t{65535} : static_cast<std::uint16_t>(n);
        }
        // EINVAL means the set was too small, so the next round doubles it; another error would
        // not go away with a larger set.
        if (err != EINVAL) return 1;
    }
    return 1;
}

}  // namespace kiv
