#include "commands/portability/portability_commands.hpp"

#include <malloc.h>

#include <exception>

#include "commands/portability/bundle_export.hpp"
#include "commands/portability/bundle_import.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/portability_jobs.hpp"

namespace velmora {
namespace {

// One bundle job on the worker thread the dispatch gave it: a pending cancellation is consumed
// before any work, the job waits for its turn (cancellable), the body runs, and the job's id is
// cleared whatever the body's result.
template <class Body>
CommandResult run_portability_job(PortabilityJobs& jobs, const std::string& job_id, Body body) {
  if (auto taken = take_portability_cancellation(jobs, job_id); !taken) return fail(taken.error());
  CommandResult result;
  try {
    auto slot = jobs.wait_for_slot(job_id);
    result = slot ? body() : fail(std::string(kPortabilityCancelled));
  } catch (const std::exception& e) {
    result = fail(std::string("portability-worker-failed:") + e.what());
  } catch (...) {
    result = fail("portability-worker-failed:the job stopped on an unknown failure");
  }
  clear_portability_cancellation(jobs, job_id);
  // Each job runs on a thread of its own, whose allocator keeps what the job freed for that
  // thread's next use; given back now, many jobs in turn hold no more than the ones running.
  malloc_trim(0);
  return result;
}

}  // namespace

CommandResult export_project_bundle(const std::string& project_id,
                                    const std::string& destination_path, const std::string& job_id,
                                    AppHandle& app, PortabilityJobs& jobs, ProjectDb& db) {
  return run_portability_job(jobs, job_id, [&]() -> CommandResult {
    auto summary = collect_project_bundle(app, db, jobs, project_id, destination_path, job_id);
    if (!summary) return fail(summary.error());
    return summary_json(*summary);
  });
}

CommandResult import_project_bundle(const std::string& path, const ProjectImportMode& mode,
                                    const std::string& imported_suffix, const std::string& job_id,
                                    AppHandle& app, PortabilityJobs& jobs, ProjectDb& db) {
  return run_portability_job(jobs, job_id, [&]() -> CommandResult {
    auto result = import_project_bundle_job(app, db, jobs, path, mode, imported_suffix, job_id);
    if (!result) return fail(result.error());
    return import_result_json(*result);
  });
}

CommandResult inspect_project_bundle(const std::string& path, const std::string& job_id,
                                     AppHandle& app, PortabilityJobs& jobs) {
  return run_portability_job(jobs, job_id, [&]() -> CommandResult {
    auto inspected = inspect_project_bundle_archive(app, jobs, path, job_id);
    if (!inspected) return fail(inspected.error());
    return summary_json(summarize_inspected_bundle(*inspected));
  });
}

CommandResult cancel_portability_operation(const std::string& job_id, AppHandle&,
                                           PortabilityJobs& jobs) {
  jobs.request_cancel(job_id);
  return Json(nullptr);
}

}  // namespace velmora
