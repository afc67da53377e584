#pragma once
// The generation jobs whose work runs in this process: the background task of a service that
// cannot be resumed, and the submission of a resumable job until what the service answered is
// stored. The set starts empty with every process, which is how a poll after a restart tells that
// such a job's work is gone.
//
// Another instance on the same data folder has a set of its own, so each job here also has a lock
// file in the application data folder that this process holds while the job is here: made before
// the job's row is written, removed (still locked) once its outcome has landed. The kernel lets
// the lock go when the process ends, however it ends, so a held lock means that a living process
// runs the job, and a free or missing one that none does. The folder of the lock files is never
// reached through a link, and its entries are made, locked and removed through it.
//
// The application's end waits for every job here (each holds the end's settling work), and the
// jobs still here when its bound has passed are reported one by one with what is known of them.
//
// Each operation takes the set's lock for one set operation only.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/settling_work.hpp"
#include "util/held_lock.hpp"

namespace velmora {

struct AppPaths;
class Executor;

// The folder of the application data folder that holds the lock files, one per job id.
inline constexpr std::string_view kRunningJobsFolder = "running-generation-jobs";

class ActiveGenerationJobs : public std::enable_shared_from_this<ActiveGenerationJobs> {
 public:
  // Enters a job before its row is written. When its lock file cannot be made the job is not
  // entered, and the error says why: another instance would take it for interrupted, so the job
  // must not run.
  std::expected<void, std::string> enter(const AppPaths& paths, const std::string& job_id);
  // The last step of a job here: its lock file goes, then its id.
  void leave(std::string_view job_id);
  bool contains(std::string_view job_id) const;
  // What is known of a job's work now (what its service answered, why it is not stored yet), for
  // the record of a job that the end leaves unsettled.
  void note(std::string_view job_id, std::string known);

  // Whether a living process holds the lock file of the job. A lock file that none holds was left
  // by a process that ended, and is removed.
  static bool held_by_a_living_process(const AppPaths& paths, std::string_view job_id);

  // The jobs entered from now on hold `executor`'s settling work. From the end of the
  // application on (`executor`'s shutdown) every wait below returns at once, and each job still
  // here is logged at warn with its id and what is known of it.
  void end_with(Executor& executor);
  // Waits for `delay`, or less when the application ends; false once it has ended.
  bool wait_unless_ended(std::chrono::milliseconds delay);

 private:
  void end();

  struct Entry {
    HeldLockFile lock;
    SettlingWork::Hold settling;
    std::string known;
  };

  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> jobs_;
  std::optional<SettlingWork> settling_;

  std::once_flag hooked_;
  std::mutex end_mutex_;
  std::condition_variable end_;
  bool ended_ = false;
};

}  // namespace velmora
