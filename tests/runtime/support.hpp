#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace kiv::rt::testing {

inline std::shared_ptr<Runtime> make_runtime(const std::string& name, std::size_t threads = 4) {
  auto rt = Runtime::create(name, threads);
  if (!rt) ADD_FAILURE() << rt.error();
  return rt ? *rt : nullptr;
}

// Joins with a generous bound, so a fault fails the test instead of hanging it.
template <class T>
Task<std::expected<T, JoinError>> join_bounded(JoinHandle<T>& h) {
  auto r = co_await timeout(std::chrono::seconds(60), h.join());
  if (!r) co_return std::unexpected(JoinError::panicked("join timed out"));
  co_return std::move(*r);
}

}  // namespace kiv::rt::testing
