#pragma once
// Waiting for a state to come about: a condition asked again and again until a deadline, never a
// guessed sleep after which the state is assumed.
#include <chrono>
#include <thread>

namespace velmora::test {

// Asks `ready` every `every` until it is true or `limit` has passed; its last answer. The limit is
// generous: only a fault, not a busy machine, should reach it.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return ready();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace velmora::test
