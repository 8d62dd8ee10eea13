// Records, errors, the no-op and boxed adapters, and the configuration rules.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "adapter/noop.hpp"
#include "event/config.hpp"
#include "event/error.hpp"
#include "support.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// The kind of error chooses the fixed part of the text and the message is appended to it. Kinds
// built without an argument, such as backpressure, have a constant text. AdapterError and
// IngestError word backpressure differently, so the two tables can't be merged.
TEST(Errors, DisplayTexts) {
    const std::pair<AdapterError, std::string> adapter_cases[] = {
        {AdapterError::transient("x"), "transient error: x"},
        {AdapterError::fatal("adapter init timed out"), "fatal error: adapter init timed out"},
        {AdapterError::backpressure(), "backend backpressure"},
        {AdapterError::connection("refused"), "connection error: refused"},
        {AdapterError::serialization("bad json"), "serialization error: bad json"},
    };
    for (const auto& [e, text] : adapter_cases) EXPECT_EQ(e.display(), text);
    // Retryability follows from the kind alone, which is why empty messages will do. Transient
    // errors and backpressure may be retried; a connection error may not, even though its name
    // could suggest otherwise.
    EXPECT_TRUE(AdapterError::transient("").is_retryable());
    EXPECT_TRUE(AdapterError::backpressure().is_retryable());
    EXPECT_FALSE(AdapterError::fatal("").is_retryable());
    EXPECT_FALSE(AdapterError::connection("").is_retryable());
    EXPECT_FALSE(AdapterError::serialization("").is_retryable());

    const std::pair<IngestError, std::string> ingest_cases[] = {
        {IngestError::backpressure(), "backpressure: ring buffer full"},
        {IngestError::sampled(), "event dropped due to sampling"},
        {IngestError::no_routable_shard(), "event has no routable shard"},
        {IngestError::shutting_down(), "event bus is shutting down"},
        {IngestError::serialization("invalid UTF-8"), "serialization error: invalid UTF-8"},
    };
    for (const auto& [e, text] : ingest_cases) EXPECT_EQ(e.display(), text);
}

// Builds n events with payload "{}", whose second field runs from 1 to n and whose third repeats
// the batch's shard id, 3, so events and batch agree.
Batch batch_of(std::size_t n) {
    Batch b;
    for (std::size_t i = 0; i < n; ++i) b.events.push_back({Bytes::copy_from("{}"), i + 1, 3});
    b.shard_id = 3;
    return b;
}

// The no-op adapter, plain and boxed, answers every operation the same way.
TEST(NoopAdapter, PlainAndBoxedAnswerAlike) {
    auto rt = test::make_runtime(2);
    auto plain = std::make_unique<NoopAdapter>();
    NoopAdapter* inner = plain.get();
    auto boxed_owner = std::make_unique<NoopAdapter>();
    // The pointer is taken before ownership moves into the box. It stays valid as long as boxed
    // lives, and it is the way to the counters, which the loop doesn't read through the Adapter
    // interface.
    NoopAdapter* boxed_inner = boxed_owner.get();
    BoxedAdapter boxed(std::move(boxed_owner));

    // The first pointer of a pair is the adapter being driven, the second the object whose
    // counters are read. For the plain adapter they are the same; for the boxed one they differ,
    // so the counts prove that the box forwards the batch.
    for (auto [adapter, counters] : {std::pair<Adapter*, NoopAdapter*>{inner, inner},
                                     std::pair<Adapter*, NoopAdapter*>{&boxed, boxed_inner}}) {
        EXPECT_EQ(adapter->name(), "noop");
        // This has to run before init, since health turns from false to true there.
        EXPECT_FALSE(rt->block_on(adapter->is_healthy()));
        EXPECT_TRUE(rt->block_on(adapter->init()).has_value());
        EXPECT_TRUE(rt->block_on(adapter->is_healthy()));

        Batch b = batch_of(5);
        // A second handle on the first event's bytes outlives the batch, which makes the release
        // observable from outside. The count is taken while the batch still holds its share: a
        // count of 2, say, must have dropped to 1 by the time on_batch has completed.
        const Bytes payload = b.events[0].raw;
        const long before = payload.use_count();
        EXPECT_TRUE(rt->block_on(adapter->on_batch(std::move(b))).has_value());
        EXPECT_EQ(payload.use_count(), before - 1);  // the adapter released its share
        // Each adapter is new when its turn comes and receives one batch of five, so the totals
        // are exact and not differences.
        EXPECT_EQ(counters->batches(), 1u);
        EXPECT_EQ(counters->events(), 5u);

        // Polling from the start and polling from a given position both yield an empty page. The
        // position "5-0" is not echoed in next_id, so a caller gets no cursor from this adapter.
        for (std::optional<std::string> pos : {std::optional<std::string>{}, std::optional<std::string>{"5-0"}}) {
            auto r = rt->block_on(adapter->poll_shard(7, pos, 100));
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(r->events.empty());
            EXPECT_FALSE(r->next_id.has_value());
            EXPECT_FALSE(r->has_more);
        }
        EXPECT_TRUE(rt->block_on(adapter->flush()).has_value());
        EXPECT_TRUE(rt->block_on(adapter->shutdown()).has_value());
    }
}

TEST(BusConfig, BuilderDefaults) {
    auto c = EventBusConfigBuilder().build();
    ASSERT_TRUE(c.has_value()) << c.error().display();
    // The default shard count depends on the machine, so the expected value is computed at run
    // time.
    EXPECT_EQ(c->num_shards, usable_processors());
    EXPECT_GE(c->num_shards, 1);
    // 1048576 is 2^20, which meets both capacity rules: a power of 2 and at least 1024.
    EXPECT_EQ(c->ring_buffer_capacity, 1048576u);
    EXPECT_EQ(c->backpressure_mode, BackpressureMode::drop_oldest());
    EXPECT_EQ(c->batch.min_size, 1000u);
    EXPECT_EQ(c->batch.max_size, 10000u);
    EXPECT_EQ(c->batch.max_delay, 10ms);
    EXPECT_TRUE(c->batch.adaptive);
    EXPECT_EQ(c->batch.velocity_window, 100ms);
    EXPECT_EQ(c->adapter_timeout, 30s);
    // A builder left alone still has a scaling policy, sized from the resolved shard count, so
    // max_shards equals num_shards.
    ASSERT_TRUE(c->scaling_policy.has_value());
    EXPECT_EQ(*c->scaling_policy, ScalingPolicy::defaults(c->num_shards));
    EXPECT_EQ(c->scaling_policy->max_shards, c->num_shards);
    EXPECT_EQ(c->scaling_policy->spare_count_1, 5u);
    EXPECT_EQ(c->scaling_policy->spare_count_2, 1000u);
    EXPECT_EQ(c->adapter.kind(), AdapterConfig::Kind::Noop);
    EXPECT_FALSE(c->producer_nonce_path.has_value());
    EXPECT_EQ(c->dispatch_retries, 0u);

    // Default requested follows the given shard count; disabled leaves no policy.
    auto d = EventBusConfigBuilder().num_shards(3).default_scaling_policy().build();
    // Here max_shards must be 3, from the explicit count, and not the number of processors.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->scaling_policy->max_shards, 3);
    EXPECT_FALSE(EventBusConfigBuilder().disable_scaling().build()->scaling_policy.has_value());
}

// A configuration that passes the redis rules. The failing rows change one field of it, so the
// reported error can have only one cause.
RedisAdapterConfig good_redis() {
    RedisAdapterConfig r;
    r.url = "redis://127.0.0.1:6379";
    r.pipeline_size = 10;
    r.connect_timeout = 1s;
    r.command_timeout = 1s;
    return r;
}

// Runs one table of builders through build() and compares the whole error text. build() reports
// the first broken rule only, so rows with several faults also pin the order of the checks.
TEST(BusConfig, RulesAndExactTexts) {
    using B = EventBusConfigBuilder;
    // Edits one copy of the defaults for 4 shards, where max_shards is 4; setting min_shards to 5
    // is therefore enough to break their order. The rows also fix the interval ends:
    // fill_ratio_threshold accepts 1.0 but not 0.0, while underutilized_threshold accepts both.
    const auto policy = [](auto f) {
        ScalingPolicy p = ScalingPolicy::defaults(4);
        f(p);
        return p;
    };
    // Starts from the default batch settings, so a row states only what it changes: max_size 999
    // fails because min_size is still 1000.
    const auto batch = [](auto f) {
        BatchConfig b;
        f(b);
        return b;
    };
    // NaN compares false with any number, so a check for "below 0 or above 1" would let it pass.
    // That is why finiteness has a rule and a text of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        B builder;
        const char* error;  // nullptr: builds
    };
    // The capacity rows walk through two rules in order. 1000 and 0 fail as not being powers of 2,
    // 512 is one but falls under the minimum, and 1024 is the smallest value accepted.
    const Case cases[] = {
        {"zero shards", B().num_shards(0), "num_shards must be > 0"},
        {"capacity 1000", B().ring_buffer_capacity(1000), "ring_buffer_capacity must be a power of 2"},
        {"capacity 0", B().ring_buffer_capacity(0), "ring_buffer_capacity must be a power of 2"},
        {"capacity 512", B().ring_buffer_capacity(512), "ring_buffer_capacity must be >= 1024"},
        {"capacity 1024", B().ring_buffer_capacity(1024), nullptr},
        {"timeout before mode and batch",
         B().adapter_timeout(0s).backpressure_mode(BackpressureMode::sample(0)).batch(batch([](auto& b) {
             // Three settings are invalid in this row: the timeout, the sample rate and min_size.
             // Only the timeout is reported, so it must be checked before the other two.
             b.min_size = 0;
         })),
         "adapter_timeout must be > 0"},
        {"negative timeout", B().adapter_timeout(-1s), "adapter_timeout must be > 0"},
        {"sample rate 0", B().backpressure_mode(BackpressureMode::sample(0)),
         "BackpressureMode::Sample.rate must be > 0"},
        {"min and max 0", B().batch(batch([](auto& b) { b.min_size = b.max_size = 0; })), "min_size must be > 0"},
        {"max below min", B().batch(batch([](auto& b) { b.max_size = 999; })), "max_size must be >= min_size"},
        {"max 1000000", B().batch(batch([](auto& b) { b.max_size = 1000000; })), nullptr},
        {"max 1000001", B().batch(batch([](auto& b) { b.max_size = 1000001; })),
         "max_size must be <= 1000000 (hostile-config guard against `current_batch_size * 3 + target` "
         "overflow in adaptive batching)"},
        {"zero delay", B().batch(batch([](auto& b) { b.max_delay = 0s; })), "max_delay must be > 0"},
        {"zero window adaptive", B().batch(batch([](auto& b) { b.velocity_window = 0s; })),
         "velocity_window must be > 0 when adaptive batching is enabled"},
        {"zero window fixed", B().batch(batch([](auto& b) {
             // The same zero window fails in the row above, where adaptive keeps its default of
             // true. With adaptive off the window is not checked.
             b.velocity_window = 0s;
             b.adaptive = false;
         })),
         nullptr},
        {"fill 1.0", B().scaling_policy(policy([](auto& p) { p.fill_ratio_threshold = 1.0; })), nullptr},
        {"fill 0.0", B().scaling_policy(policy([](auto& p) { p.fill_ratio_threshold = 0.0; })),
         "scaling policy: invalid configuration: fill_ratio_threshold must be in (0.0, 1.0]"},
        {"fill inf", B().scaling_policy(policy([](auto& p) { p.fill_ratio_threshold = INFINITY; })),
         "scaling policy: invalid configuration: fill_ratio_threshold must be finite (NaN/\u00b1inf rejected)"},
        {"under 0.0", B().scaling_policy(policy([](auto& p) { p.underutilized_threshold = 0.0; })), nullptr},
        {"under 1.0", B().scaling_policy(policy([](auto& p) { p.underutilized_threshold = 1.0; })), nullptr},
        {"under -0.1", B().scaling_policy(policy([](auto& p) { p.underutilized_threshold = -0.1; })),
         "scaling policy: invalid configuration: underutilized_threshold must be in [0.0, 1.0]"},
        {"under NaN", B().scaling_policy(policy([nan](auto& p) { p.underutilized_threshold = nan; })),
         "scaling policy: invalid configuration: underutilized_threshold must be finite (NaN/\u00b1inf rejected)"},
        {"min shards 0", B().scaling_policy(policy([](auto& p) { p.min_shards = 0; })),
         "scaling policy: invalid configuration: min_shards must be > 0"},
        {"max shards below min", B().scaling_policy(policy([](auto& p) { p.min_shards = 5; })),
         "scaling policy: invalid configuration: max_shards must be >= min_shards"},
        {"cooldown 0", B().scaling_policy(policy([](auto& p) { p.cooldown = 0s; })),
         "scaling policy: invalid configuration: cooldown must be > 0"},
        {"metrics window 0", B().scaling_policy(policy([](auto& p) { p.metrics_window = 0s; })),
         "scaling policy: invalid configuration: metrics_window must be > 0"},
        {"scale down 0", B().scaling_policy(policy([](auto& p) { p.scale_down_delay = 0s; })),
         "scaling policy: invalid configuration: scale_down_delay must be > 0"},
        {"scaling disabled skips the policy", B().disable_scaling(), nullptr},
        {"redis empty url", B().adapter(AdapterConfig::redis([] {
             // The lambda is called on the spot, so a modified copy can be made inside the
             // initializer without a named variable per row.
             auto r = good_redis();
             r.url.clear();
             return r;
         }())),
         "redis adapter: invalid configuration: redis url must be non-empty"},
        {"redis pipeline 0", B().adapter(AdapterConfig::redis([] {
             auto r = good_redis();
             r.pipeline_size = 0;
             return r;
         }())),
         "redis adapter: invalid configuration: redis pipeline_size must be > 0"},
        {"redis connect 0", B().adapter(AdapterConfig::redis([] {
             auto r = good_redis();
             r.connect_timeout = 0s;
             return r;
         }())),
         "redis adapter: invalid configuration: redis connect_timeout must be > 0"},
        {"redis command 0", B().adapter(AdapterConfig::redis([] {
             auto r = good_redis();
             r.command_timeout = 0s;
             return r;
         }())),
         "redis adapter: invalid configuration: redis command_timeout must be > 0"},
        {"redis good", B().adapter(AdapterConfig::redis(good_redis())), nullptr},
        {"kiv not checked here", B().adapter(AdapterConfig::kiv(nullptr)), nullptr},
    };
    // Rows are independent, since each holds its own builder. The last one passes a null kiv
    // configuration and still builds, so success here says nothing about that adapter's settings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.builder.build();
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().display();
            // A row that should build has no error to compare, and c.error is null, so the checks
            // below must be skipped.
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
        // message() is the bare rule text and display() puts the prefix in front of it, so code
        // that nests an error has to choose which of the two to embed.
        EXPECT_EQ(r.error().display(), std::string("invalid configuration: ") + c.error);
    }
}

// The policy's own display text, prefix included, becomes part of the outer message. "min_shards
// must be > 0" first gains "invalid configuration: ", then "scaling policy: ", and the outer
// display adds "invalid configuration: " once more.
TEST(BusConfig, NestedErrorCarriesBothPrefixes) {
    ScalingPolicy p = ScalingPolicy::defaults(2);
    p.min_shards = 0;
    auto r = EventBusConfigBuilder().scaling_policy(p).build();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid configuration: scaling policy: invalid configuration: min_shards must be > 0");
}

}  // namespace
}  // namespace kiv
