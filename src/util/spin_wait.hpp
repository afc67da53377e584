#pragma once
// A short wait for work before a thread sleeps. On an idle machine, waking a sleeping thread costs
// tens of microseconds (its core has gone to a deep idle state), more than a command takes to
// run; a thread that expects its next piece of work within that time looks for it first. It
// yields between looks, so on a busy machine the threads that have work to do run first.
#include <chrono>
#include <thread>

namespace velmora {

// How long a thread that has just handed work on, or finished it, looks for more before it sleeps.
inline constexpr std::chrono::microseconds kHandOffSpin{100};

// Calls `ready` until it is true or `budget` has passed; its last answer.
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds budget = kHandOffSpin) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
}

}  // namespace velmora
