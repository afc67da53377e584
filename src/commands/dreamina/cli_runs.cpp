#include "commands/dreamina/cli_runs.hpp"

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/managed_state.hpp"

namespace velmora::dreamina {

std::optional<std::uint64_t> DreaminaRuns::add(std::function<void()> kill) {
  std::lock_guard lock(mutex_);
  if (closing_) return std::nullopt;
  auto id = next_id_++;
  live_.emplace(id, std::move(kill));
  return id;
}

void DreaminaRuns::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
}

// The kill actions run under the lock: a run removes itself before it reaps its child, so an
// action never signals a process group whose leader is already gone (and whose id may be reused).
void DreaminaRuns::kill_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  for (auto& [id, kill] : live_) kill();
}

std::size_t DreaminaRuns::live_count() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void DreaminaRuns::attach(Executor& executor, std::weak_ptr<DreaminaRuns> self) {
  {
    std::lock_guard lock(mutex_);
    if (attached_) return;
    attached_ = true;
  }
  executor.on_shutdown([self = std::move(self)] {
    if (auto runs = self.lock()) runs->kill_all();
  });
}

DreaminaRuns& runs_of(AppHandle& app) {
  auto runs = app.state().find<DreaminaRuns>();
  if (!runs) return app.state().get<DreaminaRuns>();  // reports the missing registration
  runs->attach(app.executor(), runs);
  return *runs;
}

}  // namespace velmora::dreamina
