#pragma once
// The bundle jobs' managed state: the ids of the jobs whose cancellation was requested.
#include <mutex>
#include <set>
#include <string>

namespace velmora {

class PortabilityJobs {
 public:
  void request_cancel(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    cancelled_.insert(job_id);
  }
  bool is_cancelled(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    return cancelled_.contains(job_id);
  }
  void forget(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    cancelled_.erase(job_id);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> cancelled_;
};

}  // namespace velmora
