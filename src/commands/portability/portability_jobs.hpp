#pragma once
// The frame around the bundle jobs: the ids of the jobs whose cancellation was requested (the
// managed state), the cancellation checks a job makes, its progress events and the clock.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "commands/portability/limits.hpp"

namespace velmora {

class AppHandle;

// The text every cancelled bundle job fails with.
inline constexpr std::string_view kPortabilityCancelled = "portability-cancelled";

// One set of job ids behind one mutex; each operation holds the lock for that operation only.
// The set does not know which jobs run: an id is in it while a cancellation of that id has been
// requested and not yet consumed or cleared.
class PortabilityJobs {
 public:
  void request_cancel(const std::string& job_id) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.insert(job_id);
    }
    slot_freed_.notify_all();  // a job waiting for its turn sees the request at once
  }
  bool is_cancelled(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    return cancelled_.contains(job_id);
  }
  // Removes the id; true when it was there.
  bool take(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    return cancelled_.erase(job_id) > 0;
  }
  void forget(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    cancelled_.erase(job_id);
  }

  // One of the kMaxRunningBundleJobs places of a running job, given back when it goes.
  class RunSlot {
   public:
    explicit RunSlot(PortabilityJobs* jobs) : jobs_(jobs) {}
    RunSlot(RunSlot&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
    RunSlot& operator=(RunSlot&&) = delete;
    ~RunSlot() {
      if (jobs_ != nullptr) jobs_->release_slot();
    }

   private:
    PortabilityJobs* jobs_;
  };
  // Waits until fewer than `limit` jobs run; false when a cancellation of `job_id` was requested
  // meanwhile (the request stays for the job's own checks).
  std::optional<RunSlot> wait_for_slot(const std::string& job_id,
                                       std::size_t limit = kMaxRunningBundleJobs) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    slot_freed_.wait(lock, [&] { return running_ < limit || cancelled_.contains(job_id); });
    --waiting_;
    if (cancelled_.contains(job_id)) return std::nullopt;
    ++running_;
    return RunSlot(this);
  }
  // How many jobs wait for their turn now.
  std::size_t waiting_for_slot() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // Held by an import from the moment it moves its files into a project's folder until it has
  // stored the project and removed the project's earlier imports, so that two imports into one
  // project never interleave those steps.
  class ProjectLock {
   public:
    explicit ProjectLock(std::shared_ptr<std::mutex> m) : mutex_(std::move(m)), lock_(*mutex_) {}

   private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };
  ProjectLock lock_project(const std::string& project_id) {
    std::shared_ptr<std::mutex> m;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(project_locks_, [](const auto& entry) { return entry.second.expired(); });
      auto& slot = project_locks_[project_id];
      m = slot.lock();
      if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
      }
    }
    return ProjectLock(std::move(m));
  }

 private:
  void release_slot() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    slot_freed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable slot_freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::set<std::string> cancelled_;
  std::map<std::string, std::weak_ptr<std::mutex>> project_locks_;
};

using PortabilityResult = std::expected<void, std::string>;

// Consumes a pending request: fails with "portability-cancelled" when there was one.
PortabilityResult take_portability_cancellation(PortabilityJobs& jobs, const std::string& job_id);
// Reports a pending request without consuming it.
PortabilityResult check_portability_cancelled(const PortabilityJobs& jobs,
                                              const std::string& job_id);
void clear_portability_cancellation(PortabilityJobs& jobs, const std::string& job_id);

// Sends "portability-progress" {jobId, stage, completed, total}; a failure to send is ignored.
void emit_portability_progress(AppHandle& app, const std::string& job_id, std::string_view stage,
                               std::uint64_t completed, std::uint64_t total);

// Milliseconds since the Unix epoch, or "System clock error: <cause>" before the epoch.
std::expected<std::int64_t, std::string> current_time_millis();

}  // namespace velmora
