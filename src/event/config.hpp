/*
 * Holds plain settings with defaults and reports the first broken rule as a ConfigError. The
 * structs can be filled directly or through EventBusConfigBuilder, which keeps optionals until
 * build() turns them into one validated EventBusConfig. Setting a field runs no check; a wrong
 * value surfaces when validate() runs, which build() does itself and code that fills the structs
 * by hand must call. The adapter choice is a variant, so one adapter's settings are held at a
 * time.
 */
#pragma once
// The configuration model of one event bus, its builder and its validation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kiv {

namespace transport {
// The point-to-point adapter's configuration; defined with that adapter.
struct KivAdapterConfig;
}  // namespace transport

using Duration = std::chrono::nanoseconds;

class ConfigError {
public:
    explicit ConfigError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    // "invalid configuration: <message>"
    std::string display() const { return "invalid configuration: " + message_; }
    friend bool operator==(const ConfigError&, const ConfigError&) = default;

private:
    std::string message_;
};

using ConfigResult = std::expected<void, ConfigError>;

// What a shard does when its ring buffer is full.
struct BackpressureMode {
    enum class Kind : std::uint32_t { DropNewest = 0, DropOldest = 1, FailProducer = 2, Sample = 3 };
    Kind kind = Kind::DropOldest;
    std::uint32_t rate = 0;  // Sample only; validated, never consulted

    // The factories other than sample() set rate to 0, so two modes of the same kind made by them
    // compare equal.
    static constexpr BackpressureMode drop_newest() noexcept { return {Kind::DropNewest, 0}; }
    static constexpr BackpressureMode drop_oldest() noexcept { return {Kind::DropOldest, 0}; }
    static constexpr BackpressureMode fail_producer() noexcept { return {Kind::FailProducer, 0}; }
    static constexpr BackpressureMode sample(std::uint32_t rate) noexcept { return {Kind::Sample, rate}; }
    friend bool operator==(const BackpressureMode&, const BackpressureMode&) = default;
};

// Validation requires 0 < min_size <= max_size <= kMaxBatchSizeLimit and a positive max_delay; the
// defaults meet this.
struct BatchConfig {
    std::size_t min_size = 1000;
    std::size_t max_size = 10000;
    Duration max_delay = std::chrono::milliseconds(10);
    bool adaptive = true;
    Duration velocity_window = std::chrono::milliseconds(100);
    friend bool operator==(const BatchConfig&, const BatchConfig&) = default;
};

// The upper bound of BatchConfig::max_size (keeps the adaptive arithmetic far from overflow).
inline constexpr std::size_t kMaxBatchSizeLimit = 1'000'000;

// Both thresholds are fractions of 1: fill_ratio_threshold may be 1.0 but not 0,
// underutilized_threshold may be either. validate() does not look at the spare_ fields.
struct ScalingPolicy {
    Duration cooldown = std::chrono::seconds(1);
    Duration scale_down_delay = std::chrono::seconds(10);
    Duration metrics_window = std::chrono::milliseconds(100);
    double fill_ratio_threshold = 0.7;
    std::size_t spare_count_1 = 5;
    std::size_t spare_count_2 = 1000;
    double underutilized_threshold = 0.1;
    std::uint16_t min_shards = 1;
    std::uint16_t max_shards = 1;
    bool spare_flag = true;

    // The default policy for a bus of num_shards shards.
    static ScalingPolicy defaults(std::uint16_t num_shards) noexcept {
        // Only max_shards departs from the member defaults, so a bus of 8 shards gets the range 1
        // to 8, while a policy built by hand stays at 1 to 1 until max_shards is raised.
        ScalingPolicy p;
        p.max_shards = num_shards;
        return p;
    }
    ConfigResult validate() const;
    friend bool operator==(const ScalingPolicy&, const ScalingPolicy&) = default;
};

// The defaults are the ones both front ends offer; only the url has none.
struct RedisAdapterConfig {
    // Empty by default, which validate() refuses, so a caller has to supply one.
    std::string url;
    std::string prefix = "kiv";
    std::size_t pipeline_size = 1000;
    std::optional<std::size_t> pool_size;
    Duration connect_timeout = std::chrono::seconds(5);
    Duration command_timeout = std::chrono::seconds(1);
    std::optional<std::uint64_t> max_stream_len;

    ConfigResult validate() const;
    friend bool operator==(const RedisAdapterConfig&, const RedisAdapterConfig&) = default;
};

// The adapter that bus construction builds.
struct AdapterConfig {
    // The order must match the alternatives of choice, because kind() casts the variant index:
    // index 1 is Redis.
    enum class Kind : std::uint8_t { Noop, Redis, Kiv };
    struct Noop {};
    struct Kiv {
        // shared_ptr accepts the type that is only forward-declared above, and copies of an
        // AdapterConfig share one configuration object.
        std::shared_ptr<const transport::KivAdapterConfig> config;
    };

    std::variant<Noop, RedisAdapterConfig, Kiv> choice;

    static AdapterConfig noop() { return {Noop{}}; }
    static AdapterConfig redis(RedisAdapterConfig c) { return {std::move(c)}; }
    static AdapterConfig kiv(std::shared_ptr<const transport::KivAdapterConfig> c) { return {Kiv{std::move(c)}}; }

    Kind kind() const noexcept { return static_cast<Kind>(choice.index()); }
    // Null unless Redis is chosen. The pointer aims into this object, so it lasts no longer than
    // the choice it came from.
    const RedisAdapterConfig* redis_config() const noexcept { return std::get_if<RedisAdapterConfig>(&choice); }
    const transport::KivAdapterConfig* kiv_config() const noexcept {
        auto* k = std::get_if<Kiv>(&choice);
        // Null for another adapter, and also for a Kiv choice made with a null pointer.
        return k ? k->config.get() : nullptr;
    }
};

struct EventBusConfig {
    std::uint16_t num_shards = 1;
    std::size_t ring_buffer_capacity = 1u << 20;
    BackpressureMode backpressure_mode = BackpressureMode::drop_oldest();
    BatchConfig batch;
    Duration adapter_timeout = std::chrono::seconds(30);
    // Empty here means no policy, whereas a builder left alone puts ScalingPolicy::defaults in;
    // the two routes differ.
    std::optional<ScalingPolicy> scaling_policy;
    AdapterConfig adapter = AdapterConfig::noop();
    std::optional<std::filesystem::path> producer_nonce_path;
    std::uint32_t dispatch_retries = 0;

    // The first failed rule, in the fixed order of the rules.
    ConfigResult validate() const;
};

// Fills every field left unset with its default, then validates.
class EventBusConfigBuilder {
public:
    // A stored 0 counts as set: build() does not replace it with the default, and validation
    // refuses it.
    EventBusConfigBuilder& num_shards(std::uint16_t n) { num_shards_ = n; return *this; }
    EventBusConfigBuilder& ring_buffer_capacity(std::size_t c) { capacity_ = c; return *this; }
    EventBusConfigBuilder& backpressure_mode(BackpressureMode m) { mode_ = m; return *this; }
    EventBusConfigBuilder& batch(BatchConfig b) { batch_ = b; return *this; }
    EventBusConfigBuilder& adapter_timeout(Duration d) { timeout_ = d; return *this; }
    // The last of the three scaling calls wins; policy_ is read only while scaling_ is Given, so a
    // policy left from an earlier call has no effect.
    EventBusConfigBuilder& scaling_policy(ScalingPolicy p) { scaling_ = Scaling::Given; policy_ = p; return *this; }
    EventBusConfigBuilder& default_scaling_policy() { scaling_ = Scaling::Default; return *this; }
    EventBusConfigBuilder& disable_scaling() { scaling_ = Scaling::Disabled; return *this; }
    EventBusConfigBuilder& adapter(AdapterConfig a) { adapter_ = std::move(a); return *this; }
    EventBusConfigBuilder& producer_nonce_path(std::filesystem::path p) { nonce_path_ = std::move(p); return *this; }
    EventBusConfigBuilder& dispatch_retries(std::uint32_t r) { retries_ = r; return *this; }

    std::expected<EventBusConfig, ConfigError> build() const;

private:
    enum class Scaling : std::uint8_t { Unset, Default, Disabled, Given };
    std::optional<std::uint16_t> num_shards_;
    std::optional<std::size_t> capacity_;
    std::optional<BackpressureMode> mode_;
    std::optional<BatchConfig> batch_;
    std::optional<Duration> timeout_;
    Scaling scaling_ = Scaling::Unset;
    ScalingPolicy policy_;
    std::optional<AdapterConfig> adapter_;
    std::optional<std::filesystem::path> nonce_path_;
    std::optional<std::uint32_t> retries_;
};

// The number of processors this process may run on, clamped to [1, 65535].
std::uint16_t usable_processors() noexcept;

}  // namespace kiv
