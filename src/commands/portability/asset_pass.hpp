#pragma once
// One pass over a bundle's assets on several threads: the calling thread walks the assets in
// order and runs the per-asset step that must stay in order (the cancellation check, the progress
// event) just before it hands an asset out, never more than one asset per worker ahead of the
// workers; each worker keeps a state of its own (its reader of the archive).
//
// The workers are tasks of the executor's blocking pool, so its thread limit and its shutdown
// (which waits for every queued and running task) cover them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/executor.hpp"

namespace velmora {

using AssetStep = std::expected<void, std::string>;

// Runs before(i) and then work(state, i) for i = 0 .. count - 1. The pass stops handing out assets
// at the first failure; the result is the failure of the lowest asset index (all assets before it
// have been handed out and finished), or nothing. When no worker can be queued, the calling thread
// does the work itself, one asset after the other.
template <class State>
AssetStep run_asset_pass(Executor& executor, std::size_t workers, std::size_t count,
                         const std::function<AssetStep(std::size_t)>& before,
                         const std::function<std::expected<State, std::string>()>& make_state,
                         const std::function<AssetStep(State&, std::size_t)>& work) {
  if (count == 0) return {};
  workers = std::max<std::size_t>(1, std::min(workers, count));

  // Shared with the worker tasks, which may outlive this call by the moment between their last
  // touch of it and their end.
  struct Pass {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::size_t> queue;
    std::size_t in_flight = 0;
    std::size_t alive = 0;  // worker tasks queued or running
    bool closing = false;
    std::map<std::size_t, std::string> failures;
  };
  auto pass = std::make_shared<Pass>();

  auto run_one = [&](std::optional<std::expected<State, std::string>>& state, std::size_t i) {
    try {
      if (!state) state.emplace(make_state());
      return *state ? work(**state, i) : AssetStep(std::unexpected(state->error()));
    } catch (const std::exception& e) {
      return AssetStep(std::unexpected(std::string("portability-worker-failed:") + e.what()));
    }
  };
  auto worker = [pass, &run_one] {
    {
      std::optional<std::expected<State, std::string>> state;
      for (;;) {
        std::size_t i = 0;
        {
          std::unique_lock lock(pass->mutex);
          pass->changed.wait(lock, [&] { return pass->closing || !pass->queue.empty(); });
          if (pass->queue.empty()) break;
          i = pass->queue.front();
          pass->queue.pop_front();
        }
        AssetStep r = run_one(state, i);
        std::lock_guard lock(pass->mutex);
        if (!r) pass->failures.emplace(i, std::move(r.error()));
        --pass->in_flight;
        pass->changed.notify_all();
      }
    }  // the worker's state goes before the pass may end
    std::lock_guard lock(pass->mutex);
    --pass->alive;
    pass->changed.notify_all();
  };

  std::size_t queued = 0;
  for (; queued < workers; ++queued) {
    {
      std::lock_guard lock(pass->mutex);
      ++pass->alive;
    }
    if (!executor.spawn_blocking(worker)) {
      std::lock_guard lock(pass->mutex);
      --pass->alive;
      break;
    }
  }
  if (queued == 0) {
    std::optional<std::expected<State, std::string>> state;
    for (std::size_t i = 0; i < count; ++i) {
      if (AssetStep ready = before(i); !ready) return ready;
      if (AssetStep done = run_one(state, i); !done) return done;
    }
    return {};
  }

  // However this call ends (a step may throw), the workers are done with its frame before it goes.
  struct Join {
    Pass& pass;
    void operator()() {
      std::unique_lock lock(pass.mutex);
      pass.closing = true;
      pass.changed.notify_all();
      pass.changed.wait(lock, [&] { return pass.alive == 0; });
    }
    ~Join() { (*this)(); }
  } join{*pass};
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(pass->mutex);
      pass->changed.wait(lock, [&] { return pass->in_flight < queued; });
      if (!pass->failures.empty()) break;
    }
    AssetStep ready = before(i);
    std::lock_guard lock(pass->mutex);
    if (!ready) {
      pass->failures.emplace(i, std::move(ready.error()));
      break;
    }
    pass->queue.push_back(i);
    ++pass->in_flight;
    pass->changed.notify_all();
  }
  join();
  if (!pass->failures.empty()) return std::unexpected(std::move(pass->failures.begin()->second));
  return {};
}

}  // namespace velmora
