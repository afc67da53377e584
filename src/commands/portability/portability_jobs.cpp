#include "commands/portability/portability_jobs.hpp"

#include <chrono>
#include <limits>

#include "base/app_handle.hpp"
#include "util/json.hpp"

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
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since < system_clock::duration::zero())
    return std::unexpected(std::string("System clock error: the clock stands before 1970-01-01"));
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t s = secs.count();
  if (s > (kMax - nanos / 1'000'000) / 1000)
    return std::unexpected(std::string(
        "the current time exceeds the range of a signed 64-bit integer of milliseconds"));
  return s * 1000 + nanos / 1'000'000;
}

}  // namespace velmora
