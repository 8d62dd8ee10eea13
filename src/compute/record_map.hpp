#pragma once
// Per-daemon migration records in a concurrent map, each record behind its own lock. A
// record removed while another thread waited for its lock reads as absent to that thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "util/sharded_map.hpp"

namespace kiv::compute {

template <class State>
class RecordMap {
public:
    // Stores a record, replacing any present one.
    void put(std::uint64_t origin, State state) {
        auto rec = std::make_shared<Record>(std::move(state));
        if (auto old = map_.get(origin)) retire(*old);
        map_.insert(origin, std::move(rec));
    }
    // Stores a record only when none is present; false otherwise.
    bool put_if_absent(std::uint64_t origin, State state) {
        return map_.try_insert(origin, std::make_shared<Record>(std::move(state)));
    }
    bool contains(std::uint64_t origin) const { return map_.contains(origin); }

    // Runs f(State&) under the record's lock. Nothing when there is no live record;
    // otherwise f's result (true for a void f).
    template <class F>
    auto with(std::uint64_t origin, F&& f) {
        return run(origin, f, false);
    }

    // As with, and removes the record before that lock is let go, so a caller that waited for
    // the record finds it gone only once f has run.
    template <class F>
    auto take_with(std::uint64_t origin, F&& f) {
        return run(origin, f, true);
    }

    // Removes the record and hands back its state.
    std::optional<State> take(std::uint64_t origin) {
        auto rec = map_.erase(origin);
        if (!rec) return std::nullopt;
        std::lock_guard lk((*rec)->mu);
        if ((*rec)->removed) return std::nullopt;
        (*rec)->removed = true;
        return std::move((*rec)->state);
    }

    std::size_t size() const { return map_.size(); }
    std::vector<std::uint64_t> origins() const { return map_.keys(); }

private:
    template <class F>
    auto run(std::uint64_t origin, F& f, bool remove) {
        using R = std::invoke_result_t<F, State&>;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
        auto rec = map_.get(origin);
        if (!rec) return out;
        std::lock_guard lk((*rec)->mu);
        if ((*rec)->removed) return out;
        if constexpr (std::is_void_v<R>) {
            f((*rec)->state);
            out.emplace(true);
        } else {
            out.emplace(f((*rec)->state));
        }
        if (remove) {
            (*rec)->removed = true;
            map_.erase_key_if(origin, [&](const std::shared_ptr<Record>& r) { return r == *rec; });
        }
        return out;
    }

    struct Record {
        explicit Record(State s) : state(std::move(s)) {}
        std::mutex mu;
        bool removed = false;
        State state;
    };
    static void retire(const std::shared_ptr<Record>& rec) {
        std::lock_guard lk(rec->mu);
        rec->removed = true;
    }
    ShardedMap<std::uint64_t, std::shared_ptr<Record>> map_;
};

}  // namespace kiv::compute
