#pragma once
// A short busy wait before a thread sleeps. On an idle machine, waking a sleeping thread costs
// tens of microseconds (the core has gone to a deep idle state), more than a command takes to
// run; a thread that expects its next piece of work within that time looks for it first.
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmora {

// How long a thread that has just handed work on looks for the answer before it sleeps.
inline constexpr std::chrono::microseconds kHandOffSpin{100};

// Calls `ready` until it is true or `budget` has passed; its last answer.
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds budget = kHandOffSpin) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }
}

}  // namespace velmora
