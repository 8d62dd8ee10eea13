#pragma once
// Driving several tasks at once inside one operation: they run as children of the calling task, on
// its executor, and the call returns when every one has ended. Cancelling the caller cancels them.
#include <vector>

#include "runtime/task.hpp"

namespace kiv::rt {

// Runs every task concurrently and waits for all of them; rethrows the first failure in list order
// once all have ended. Tasks report results through state their caller keeps alive.
Task<void> join_all(std::vector<Task<void>> tasks);

}  // namespace kiv::rt
