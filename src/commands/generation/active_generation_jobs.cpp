#include "commands/generation/active_generation_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "util/private_folders.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

constexpr std::string_view kRunningJobsLog = "velmora_lib::commands::ai";

// The lock file of a job. Only ids of the back end's own form name one: any other id (a row the
// page made) never had a lock file, and its text never reaches a path.
std::optional<std::filesystem::path> lock_file_of(const AppPaths& paths, std::string_view job_id) {
  if (!is_uuid_text(job_id)) return std::nullopt;
  auto dir = paths.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kRunningJobsFolder / job_id;
}

}  // namespace

void ActiveGenerationJobs::enter(const AppPaths& paths, const std::string& job_id) {
  HeldLockFile lock;
  if (auto file = lock_file_of(paths, job_id)) {
    std::error_code ec = make_private_directories(file->parent_path());
    auto held = ec ? std::unexpected(ec.message()) : HeldLockFile::create(*file);
    if (held)
      lock = std::move(*held);
    else
      log::warn(kRunningJobsLog,
                "Generation job {} runs without the lock that shows other instances it runs: {}",
                job_id, log::escaped(held.error()));
  }
  std::unique_lock guard(mutex_);
  Entry entry{std::move(lock), settling_ ? settling_->hold() : SettlingWork::Hold(),
              "its service has not answered yet"};
  jobs_.insert_or_assign(job_id, std::move(entry));
}

void ActiveGenerationJobs::leave(std::string_view job_id) {
  Entry left;  // its lock file and its hold go after the set's lock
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
  auto file = lock_file_of(paths, job_id);
  if (!file) return false;
  int fd = lock_if_abandoned(*file, O_RDONLY);
  if (fd < 0) return errno == EWOULDBLOCK;
  ::unlink(file->c_str());
  ::close(fd);
  return false;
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
