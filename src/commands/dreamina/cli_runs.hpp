#pragma once
// The Dreamina tool runs alive in this application. Each run registers how it is ended; when the
// application ends, every run still alive is ended with it, so a hung tool cannot outlive the
// application or keep its shutdown waiting.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {
class AppHandle;
class Executor;
}  // namespace velmora

namespace velmora::dreamina {

class DreaminaRuns {
 public:
  // Registers a started run (its kill action must not block); nothing when the application is
  // already ending (the caller ends the run at once).
  std::optional<std::uint64_t> add(std::function<void()> kill);
  void remove(std::uint64_t id);
  // Ends every live run and refuses new ones.
  void kill_all();
  std::size_t live_count() const;

  // Arranges once that kill_all runs when the executor shuts down, before it waits for its
  // blocking workers.
  void attach(Executor& executor, std::weak_ptr<DreaminaRuns> self);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> live_;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
  bool attached_ = false;
};

// The application's live runs, attached to its executor's shutdown.
DreaminaRuns& runs_of(AppHandle& app);

}  // namespace velmora::dreamina
