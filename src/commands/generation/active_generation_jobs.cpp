#include "commands/generation/active_generation_jobs.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "util/atomic_file.hpp"
#include "util/private_folders.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

constexpr std::string_view kRunningJobsLog = "velmora_lib::commands::ai";

// The folder of the lock files in the application data folder, made (private) when `make`; never
// reached through a link. The error names what failed.
std::expected<HeldFolder, std::string> running_jobs_folder(const AppPaths& paths, bool make) {
  auto dir = paths.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto failed = [](const std::filesystem::path& folder, int error) {
    return std::unexpected(fmt::format("failed to open the folder {}: {}", folder.string(),
                                       std::strerror(error)));
  };
  if (make)
    if (std::error_code ec = make_private_directories(*dir))
      return failed(*dir, ec.value());
  auto data = HeldFolder::open(*dir);
  if (!data) return failed(*dir, data.error());
  const std::string name(kRunningJobsFolder);
  auto folder = make ? make_private_folder_in(*data, name) : HeldFolder::open_in(*data, name);
  if (!folder) return failed(*dir / name, folder.error());
  return std::move(*folder);
}

}  // namespace

std::expected<void, std::string> ActiveGenerationJobs::enter(const AppPaths& paths,
                                                             const std::string& job_id) {
  HeldLockFile lock;
  // Only ids of the back end's own form name a lock file: any other id (a row the page made)
  // never has one, and its text never reaches a path.
  if (is_uuid_text(job_id)) {
    auto folder = running_jobs_folder(paths, true);
    auto held = folder ? HeldLockFile::create(*folder, job_id)
                       : std::unexpected(std::move(folder.error()));
    if (!held)
      return std::unexpected(fmt::format(
          "Failed to start generation job: its lock file, which shows other instances of the "
          "application that the job runs, cannot be made: {}",
          held.error()));
    lock = std::move(*held);
  }
  std::unique_lock guard(mutex_);
  Entry entry{std::move(lock),
              settling_ ? settling_->hold("generation job " + SettlingWork::shown(job_id))
                        : SettlingWork::Hold(),
              "its service has not answered yet"};
  jobs_.insert_or_assign(job_id, std::move(entry));
  return {};
}

void ActiveGenerationJobs::leave(std::string_view job_id) {
  HeldLockFile lock;
  {
    std::unique_lock guard(mutex_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    lock = std::move(it->second.lock);
  }
  // The lock file goes before the id (and outside the set's lock): once a job has left the set,
  // its lock file is gone too.
  lock = HeldLockFile();
  Entry left;  // its hold on the application's end goes after the set's lock
  std::unique_lock guard(mutex_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) {
    left = std::move(it->second);
    jobs_.erase(it);
  }
}

void ActiveGenerationJobs::note(std::string_view job_id, std::string known) {
  std::unique_lock guard(mutex_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) it->second.known = std::move(known);
}

bool ActiveGenerationJobs::contains(std::string_view job_id) const {
  std::shared_lock guard(mutex_);
  return jobs_.find(job_id) != jobs_.end();
}

bool ActiveGenerationJobs::held_by_a_living_process(const AppPaths& paths,
                                                    std::string_view job_id) {
  if (!is_uuid_text(job_id)) return false;
  // No folder (or a link or a file in its place): no lock file of any job is there.
  auto folder = running_jobs_folder(paths, false);
  if (!folder) return false;
  return remove_if_abandoned(*folder, std::string(job_id)) == EWOULDBLOCK;
}

void ActiveGenerationJobs::end_with(Executor& executor) {
  std::call_once(hooked_, [&] {
    {
      std::unique_lock guard(mutex_);
      settling_ = executor.settling();
    }
    executor.on_shutdown([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->end();
    });
  });
}

bool ActiveGenerationJobs::wait_unless_ended(std::chrono::milliseconds delay) {
  std::unique_lock guard(end_mutex_);
  return !end_.wait_for(guard, delay, [this] { return ended_; });
}

void ActiveGenerationJobs::end() {
  // Taken before the waits are woken: a woken job leaves the set.
  std::vector<std::pair<std::string, std::string>> unsettled;
  {
    std::shared_lock guard(mutex_);
    for (const auto& [job_id, entry] : jobs_) unsettled.emplace_back(job_id, entry.known);
  }
  {
    std::lock_guard guard(end_mutex_);
    ended_ = true;
  }
  end_.notify_all();
  for (const auto& [job_id, known] : unsettled)
    log::warn(kRunningJobsLog, "The application ends before generation job {} has settled: {}",
              job_id, known);
}

}  // namespace velmora
