#include "commands/portability/portability_jobs.hpp"

#include <chrono>
#include <limits>

#include "base/app_handle.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velmora {

PortabilityResult take_portability_cancellation(PortabilityJobs& jobs, const std::string& job_id) {
  if (jobs.take(job_id)) return std::unexpected(std::string(kPortabilityCancelled));
  return {};
}

PortabilityResult check_portability_cancelled(const PortabilityJobs& jobs,
                                              const std::string& job_id) {
  if (jobs.is_cancelled(job_id)) return std::unexpected(std::string(kPortabilityCancelled));
  return {};
}

void clear_portability_cancellation(PortabilityJobs& jobs, const std::string& job_id) {
  jobs.forget(job_id);
}

void emit_portability_progress(AppHandle& app, const std::string& job_id, std::string_view stage,
                               std::uint64_t completed, std::uint64_t total) {
  Json payload = Json::object();
  payload["jobId"] = job_id;
  payload["stage"] = stage;
  payload["completed"] = completed;
  payload["total"] = total;
  try {
    app.emit("portability-progress", payload);
  } catch (...) {
    // A page that cannot be reached does not stop the job.
  }
}

std::expected<std::int64_t, std::string> current_time_millis() {
  auto millis = unix_millis_now();
  if (!millis)
    return std::unexpected(std::string("System clock error: the clock stands before 1970-01-01"));
  return *millis;
}

}  // namespace velmora
