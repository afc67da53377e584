#pragma once
// The ids of the jobs whose background generation task runs in this process (providers that
// cannot be resumed). It starts empty with every process, which is how a poll after a restart
// tells that such a job's task is gone. Each operation takes the lock for one set operation only.
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velmora {

class ActiveGenerationJobs {
 public:
  void insert(std::string job_id) {
    std::unique_lock lock(mutex_);
    ids_.insert(std::move(job_id));
  }
  void remove(std::string_view job_id) {
    std::unique_lock lock(mutex_);
    if (auto it = ids_.find(job_id); it != ids_.end()) ids_.erase(it);
  }
  bool contains(std::string_view job_id) const {
    std::shared_lock lock(mutex_);
    return ids_.find(job_id) != ids_.end();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace velmora
