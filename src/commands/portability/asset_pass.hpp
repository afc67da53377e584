#pragma once
// One pass over a bundle's assets on several threads: the calling thread walks the assets in
// order and runs the per-asset step that must stay in order (the cancellation check, the progress
// event) just before it hands an asset out, never more than one asset per thread ahead of the
// workers; each worker keeps a state of its own (its reader of the archive).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

using AssetStep = std::expected<void, std::string>;

// Runs before(i) and then work(state, i) for i = 0 .. count - 1. The pass stops handing out assets
// at the first failure; the result is the failure of the lowest asset index (all assets before it
// have been handed out and finished), or nothing.
template <class State>
AssetStep run_asset_pass(std::size_t workers, std::size_t count,
                         const std::function<AssetStep(std::size_t)>& before,
                         const std::function<std::expected<State, std::string>()>& make_state,
                         const std::function<AssetStep(State&, std::size_t)>& work) {
  if (count == 0) return {};
  workers = std::max<std::size_t>(1, std::min(workers, count));
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::size_t> queue;
  std::size_t in_flight = 0;
  bool closing = false;
  std::map<std::size_t, std::string> failures;

  auto worker = [&] {
    std::optional<std::expected<State, std::string>> state;
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closing || !queue.empty(); });
        if (queue.empty()) return;
        i = queue.front();
        queue.pop_front();
      }
      AssetStep r;
      try {
        if (!state) state.emplace(make_state());
        r = *state ? work(**state, i) : AssetStep(std::unexpected(state->error()));
      } catch (const std::exception& e) {
        r = std::unexpected(std::string("portability-worker-failed:") + e.what());
      }
      std::lock_guard lock(mutex);
      if (!r) failures.emplace(i, std::move(r.error()));
      --in_flight;
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < workers; ++t) threads.emplace_back(worker);

  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return in_flight < workers; });
      if (!failures.empty()) break;
    }
    AssetStep ready = before(i);
    std::lock_guard lock(mutex);
    if (!ready) {
      failures.emplace(i, std::move(ready.error()));
      break;
    }
    queue.push_back(i);
    ++in_flight;
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    closing = true;
  }
  changed.notify_all();
  for (auto& t : threads) t.join();
  if (!failures.empty()) return std::unexpected(std::move(failures.begin()->second));
  return {};
}

}  // namespace velmora
