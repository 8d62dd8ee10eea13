// The bus a front end holds for its host: calls, the shutdown protocol and its outcomes.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/bus_host.hpp"
#include "host/settings.hpp"
#include "runtime/runtime.hpp"

namespace kiv::host {
namespace {

using Stop = BusHost::Stop;
using State = BusHost::State;
constexpr std::chrono::seconds kBudget(30);  // generous: only a hang runs into it

std::unique_ptr<BusHost> make_host() {
    auto config = EventBusConfigBuilder{}.num_shards(2).ring_buffer_capacity(1024).build();
    EXPECT_TRUE(config);
    auto host = BusHost::create("host-test", std::move(*config));
    EXPECT_TRUE(host) << (host ? "" : host.error().message);
    return host ? std::move(*host) : nullptr;
}

bool ingest_one(BusHost& host) {
    BusHost::Call call(host);
    if (!call.open()) return false;
    return call.bus().ingest_raw(RawEvent::from(Bytes::copy_from(std::string_view(R"({"a":1})")))).has_value();
}

// Runs `f` on a thread the library counts as its own.
template <class F>
auto on_library_thread(F f) {
    decltype(f()) result{};
    std::thread([&] {
        rt::mark_current_thread();
        result = f();
    }).join();
    return result;
}

TEST(BusHost, CallsRunUntilShutdownThenRefuse) {
    auto host = make_host();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->state(), State::open);
    ASSERT_TRUE(ingest_one(*host));
    {
        BusHost::Call call(*host);
        ASSERT_TRUE(call.open());
        EXPECT_EQ(call.bus().num_shards(), 2);
        EXPECT_TRUE(call.runtime().block_on(call.bus().flush()));
    }
    EXPECT_EQ(host->shutdown(kBudget).outcome, Stop::done);
    EXPECT_EQ(host->state(), State::closed);
    EXPECT_FALSE(ingest_one(*host));
    EXPECT_EQ(host->shutdown(kBudget).outcome, Stop::already_done);
    host->stop_runtime();
    EXPECT_EQ(host->shutdown(std::nullopt).outcome, Stop::already_done);
}

// A call in flight holds a bounded shutdown off without shutting anything down; the bus is closed
// to new calls meanwhile, and a later shutdown completes.
TEST(BusHost, BoundedShutdownLeavesABusyBusForALaterOne) {
    auto host = make_host();
    ASSERT_TRUE(host);
    auto held = std::make_unique<BusHost::Call>(*host);
    ASSERT_TRUE(held->open());
    EXPECT_EQ(host->shutdown(std::chrono::milliseconds(20)).outcome, Stop::busy);
    EXPECT_EQ(host->state(), State::closed);
    EXPECT_FALSE(ingest_one(*host));
    ASSERT_TRUE(held->bus().ingest_raw(RawEvent::from(Bytes::copy_from(std::string_view("1")))));
    held.reset();
    EXPECT_EQ(host->shutdown(kBudget).outcome, Stop::done);
}

// A host may give up waiting (Ctrl-C in the Python module): the shutdown that gave up leaves the
// bus closed, and a later one takes it down once the call it waited for has left.
TEST(BusHost, InterruptedShutdownLeavesTheBusForALaterOne) {
    auto host = make_host();
    ASSERT_TRUE(host);
    auto held = std::make_unique<BusHost::Call>(*host);
    int asked = 0;
    const rt::InterruptCheck give_up{std::chrono::milliseconds(1), [&] { return ++asked == 3; }};
    EXPECT_EQ(host->shutdown(std::nullopt, &give_up).outcome, Stop::interrupted);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(host->state(), State::closed);
    held.reset();
    const rt::InterruptCheck never{std::chrono::milliseconds(1), [] { return false; }};
    EXPECT_EQ(host->shutdown(std::nullopt, &never).outcome, Stop::done);
    EXPECT_EQ(host->shutdown(kBudget).outcome, Stop::already_done);
}

// Shutdowns racing each other (with and without a budget) all end once the call they wait for
// leaves: exactly one takes the bus down, the others are woken by its completion.
TEST(BusHost, RacingShutdownsEndWithTheFirst) {
    for (int round = 0; round < 5; ++round) {
        auto host = make_host();
        ASSERT_TRUE(host);
        auto held = std::make_unique<BusHost::Call>(*host);
        std::vector<std::thread> threads;
        std::vector<Stop> outcomes(6, Stop::busy);
        std::atomic<int> started{0};
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            threads.emplace_back([&, i] {
                ++started;
                outcomes[i] = host->shutdown(i % 2 == 0 ? std::optional(std::chrono::nanoseconds(kBudget))
                                                        : std::nullopt)
                                  .outcome;
            });
        }
        while (started.load() < static_cast<int>(outcomes.size())) std::this_thread::yield();
        held.reset();
        for (auto& t : threads) t.join();
        int done = 0;
        for (const Stop s : outcomes) {
            EXPECT_TRUE(s == Stop::done || s == Stop::already_done) << static_cast<int>(s);
            done += s == Stop::done;
        }
        EXPECT_EQ(done, 1);
        EXPECT_EQ(host->state(), State::closed);
    }
}

// A shutdown that throws (here: asked on a library thread, where blocking is refused) poisons the
// host: calls see it, and later shutdowns report it instead of shutting down again.
TEST(BusHost, AShutdownThatThrowsPoisons) {
    auto host = make_host();
    ASSERT_TRUE(host);
    const BusHost::Stopped first = on_library_thread([&] { return host->shutdown(kBudget); });
    EXPECT_EQ(first.outcome, Stop::panic);
    EXPECT_FALSE(first.message.empty());
    EXPECT_EQ(host->state(), State::poisoned);
    EXPECT_FALSE(ingest_one(*host));
    EXPECT_EQ(host->shutdown(kBudget).outcome, Stop::poisoned);
    EXPECT_EQ(host->shutdown(std::nullopt).outcome, Stop::poisoned);
}

TEST(BusHost, CreateSaysWhyNoBusCameUp) {
    auto config = [] { return *EventBusConfigBuilder{}.num_shards(1).build(); };
    auto inside = on_library_thread([&] {
        auto made = BusHost::create("host-test", config());
        return made ? std::optional<HostError>() : std::optional(made.error());
    });
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->kind, HostError::Kind::InRuntime);

    // The transport refuses a heartbeat below its minimum when the bus builds it.
    BusSettings s;
    s.kiv.emplace();
    s.kiv->bind_addr = *transport::SocketAddr::parse("127.0.0.1:0");
    s.kiv->peer_addr = *transport::SocketAddr::parse("127.0.0.1:9");
    s.kiv->heartbeat_interval_ms = 1;
    auto bad = builder_for(s).build();
    ASSERT_TRUE(bad);
    for (const auto teardown : {BusHost::Teardown::join, BusHost::Teardown::detach}) {
        auto made = BusHost::create("host-test", *bad, teardown);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, HostError::Kind::Bus);
        EXPECT_NE(made.error().message.find("heartbeat"), std::string::npos) << made.error().message;
    }
}

}  // namespace
}  // namespace kiv::host
