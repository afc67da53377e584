#include "commands/dreamina/cli_runs.hpp"

#include <utility>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "base/managed_state.hpp"
#include "base/settling_work.hpp"
#include "commands/dreamina/cli_output.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {
constexpr std::string_view kRunsLog = "velmora_lib::commands::dreamina";
}  // namespace

void PrintedSoFar::append(bool to_stderr, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  (to_stderr ? stderr_bytes_ : stdout_bytes_).append(bytes);
}

std::pair<std::string, std::string> PrintedSoFar::take() {
  std::lock_guard lock(mutex_);
  return {std::exchange(stdout_bytes_, {}), std::exchange(stderr_bytes_, {})};
}

std::optional<std::string> PrintedSoFar::submit_id() const {
  std::string out;
  std::string err;
  {
    std::lock_guard lock(mutex_);
    out = utf8::decode_lossy(stdout_bytes_);
    err = utf8::decode_lossy(stderr_bytes_);
  }
  return extract_dreamina_submit_fields(out, err).submit_id;
}

std::string describe_dreamina_run(const std::vector<std::string>& args) {
  std::string command = "dreamina";
  for (const auto& arg : args) {
    if (arg.starts_with("-")) break;
    command += ' ';
    command += arg;
  }
  return SettlingWork::shown(command);
}

std::optional<std::uint64_t> DreaminaRuns::add(std::string command,
                                               std::shared_ptr<const PrintedSoFar> printed,
                                               std::function<void()> kill) {
  std::lock_guard lock(mutex_);
  if (closing_) return std::nullopt;
  auto id = next_id_++;
  live_.emplace(id, Live{std::move(command), std::move(printed), std::move(kill)});
  return id;
}

void DreaminaRuns::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
}

// The kill actions run under the lock: a run removes itself before it reaps its child, so an
// action never signals a process group whose leader is already gone (and whose id may be reused).
// What each run has printed is read before it is ended.
void DreaminaRuns::kill_all() {
  std::vector<std::string> reports;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [id, live] : live_) {
      auto submit_id = live.printed ? live.printed->submit_id() : std::nullopt;
      reports.push_back(
          fmt::format("The application ends before the Dreamina run {} has ended, and ends it: {}",
                      live.command,
                      submit_id ? "it has printed the submit id " + SettlingWork::shown(*submit_id)
                                : std::string("it has printed no submit id")));
      live.kill();
    }
  }
  for (const auto& report : reports) log::warn(kRunsLog, "{}", report);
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
