#pragma once
// The project store's managed state: one connection to projects.db behind a mutex, opened by the
// first project command and kept for the life of the process.
#include <mutex>

namespace velmora {

class ProjectDb {
 public:
  ProjectDb() = default;
  ProjectDb(const ProjectDb&) = delete;
  ProjectDb& operator=(const ProjectDb&) = delete;

  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
};

}  // namespace velmora
