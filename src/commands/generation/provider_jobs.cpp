#include "commands/generation/provider_jobs.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/executor.hpp"
#include "base/log.hpp"
#include "base/managed_state.hpp"
#include "commands/generation/active_generation_jobs.hpp"
#include "commands/generation/generation_commands.hpp"
#include "commands/generation/job_sanitizers.hpp"
#include "commands/generation/job_status.hpp"
#include "commands/generation/job_store.hpp"
#include "commands/generation/limits.hpp"
#include "commands/generation/poll_descriptor.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

constexpr std::string_view kAiCommandsLog = "velmora_lib::commands::ai";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::optional<Json> parse_optional_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_json(*text);
}

// One provider-driven row: media "image", route "system", one submit attempt, and phase
// "materializing" only for a job whose image came with the submission.
JobStoreResult<> insert_provider_job(const AppPaths& paths, const std::string& job_id,
                                     std::string_view provider_id, std::string status,
                                     bool resumable) {
  NewGenerationJob job;
  job.job_id = job_id;
  job.provider_id = std::string(provider_id);
  job.media_type = "image";
  job.phase = status == "succeeded" ? "materializing" : "submit";
  job.status = std::move(status);
  job.resumable = resumable;
  job.network_route = "system";
  job.submit_attempts = 1;
  return insert_generation_job_row(paths, job);
}

// An image the provider answered: stored as the result, unless it is an inline payload that the
// job row cannot hold. Such a job failed for the user, so it is not reported as succeeded.
JobFinish finish_with_image(const std::string& url) {
  if (!is_storable_result(url, false))
    return {.status = "failed", .error = std::string(kInlinePayloadError)};
  return {.status = "succeeded", .result = url};
}

JobFinish finish_with_error(std::string message) {
  return {.status = "failed", .error = std::move(message)};
}

// Takes a job out of the active set when it goes, whatever happened.
struct LeaveActiveSet {
  ActiveGenerationJobs& active;
  const std::string& job_id;
  ~LeaveActiveSet() { active.leave(job_id); }
};

// What an outcome holds, for the record of one that could not be stored.
std::string describe(const JobFinish& finish) {
  std::string text = "status " + finish.status;
  auto add = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) text += fmt::format(", {} {}", name, log::escaped(*value));
  };
  add("result", finish.result);
  add("provider task", finish.external_task_id);
  add("poll descriptor", finish.poll_descriptor_json);
  if (finish.result_url != finish.result) add("result URL", finish.result_url);
  add("error", redact_job_text(finish.error));
  return text;
}

// What a service answered (and was paid for) stays out of the job's row when the status rules
// refuse it there (the row was ended meanwhile): the log keeps it, with the job's id.
void warn_refused_outcome(const std::string& job_id, const JobFinish& finish,
                          const std::string& refusal) {
  log::warn(kAiCommandsLog, "The status rules refuse the outcome of generation job {} ({}): {}",
            job_id, describe(finish), log::escaped(refusal));
}

// Writes an outcome that has arrived until it lands, so that what a service answered (and was
// paid for) is never dropped while the process lives: a write that fails for a cause that passes
// (another program holds the database's lock, the disk is full) is tried again after a growing
// wait. A refusal (the status rules, a row that is gone) and a failure that cannot pass end it at
// once; so does the end of the application, whose report of the unsettled jobs holds the outcome.
// The first failed write logs the outcome as well, so that even a process killed afterwards
// leaves what the service answered in the log.
std::expected<void, std::string> finish_until_landed(const AppPaths& paths,
                                                     ActiveGenerationJobs& active,
                                                     const std::string& job_id,
                                                     const JobFinish& finish) {
  const std::string outcome = describe(finish);
  active.note(job_id, "its outcome is being stored (" + outcome + ")");
  std::chrono::milliseconds wait = kFirstOutcomeRetryWait;
  for (int tries = 1;; ++tries) {
    auto done = finish_generation_job(paths, job_id, finish);
    if (done) {
      if (tries > 1)
        log::info(kAiCommandsLog, "Stored the outcome of generation job {} at try {}", job_id,
                  tries);
      return done;
    }
    if (!store_failure_can_pass(done.error())) return done;
    const std::string cause = log::escaped(done.error());
    if (tries == 1)
      log::info(kAiCommandsLog,
                "The outcome of generation job {} cannot be stored yet ({}); trying again: {}",
                job_id, outcome, cause);
    active.note(job_id, fmt::format("its outcome is not stored yet ({}): {}", outcome, cause));
    if (!active.wait_unless_ended(wait)) return done;
    wait = std::min(wait * 2, kMaxOutcomeRetryWait);
  }
}

// Awaits the one-shot generation of a provider that cannot be resumed and records its outcome.
// The job leaves the active set last, whatever happened.
void run_generation_job_task(const AppPaths& paths, const providers::SharedProvider& provider,
                             providers::LazyProviderRegistry& registry,
                             ActiveGenerationJobs& active, const std::string& job_id,
                             providers::GenerateRequestDto request) {
  LeaveActiveSet leave{active, job_id};
  auto url = provider->generate(std::move(request));
  JobFinish finish =
      url ? finish_with_image(*url)
          : finish_with_error(service_error_text(registry.get(), url.error().display_text()));
  auto done = finish_until_landed(paths, active, job_id, finish);
  if (done) return;
  if (is_status_rule_refusal(done.error()))
    warn_refused_outcome(job_id, finish, done.error());
  else
    log::info(kAiCommandsLog, "Failed to update non-resumable generation job: {}",
              log::escaped(done.error()));
}

// The active set of the application, whose waits end with it.
std::shared_ptr<ActiveGenerationJobs> active_jobs(AppHandle& app) {
  auto active = app.state().find<ActiveGenerationJobs>();
  active->end_with(app.executor());
  return active;
}

// The state a resumable job moves to once the provider answered its submission.
std::expected<JobFinish, std::string> submission_outcome(
    providers::ResumableSubmission submission) {
  return std::visit(
      Overloaded{
          [](providers::SubmittedTask& task) -> std::expected<JobFinish, std::string> {
            auto descriptor = serialize_poll_descriptor(task.poll_descriptor);
            if (!descriptor) return std::unexpected(descriptor.error());
            return JobFinish{.status = "running",
                             .external_task_id = std::move(task.external_task_id),
                             .poll_descriptor_json = std::move(*descriptor)};
          },
          [](providers::CompletedImage& image) -> std::expected<JobFinish, std::string> {
            JobFinish finish = finish_with_image(image.result_url);
            if (finish.status == "succeeded") {
              finish.phase = "materializing";
              finish.result_url = image.result_url;
            }
            return finish;
          },
      },
      submission);
}

// The row is written as "submitting" before the provider is asked, so a paid task is never
// without a row: a crash or a failed write afterwards leaves a job that is never submitted again.
// The command answers once what the provider answered is stored (written again while the row is
// busy or the disk full), so an answered job id always names a row with its task; meanwhile the
// job is in the active set, and a poll that finds the row still without a task id leaves it be.
CommandResult submit_resumable_job(AppHandle& app, const providers::SharedProvider& provider,
                                   const std::string& job_id,
                                   providers::GenerateRequestDto request) {
  const AppPaths& paths = app.paths();
  auto active = active_jobs(app);
  // Refused before the row is written and the provider asked: nothing is paid for or stored.
  if (auto entered = active->enter(paths, job_id); !entered) return fail(entered.error());
  LeaveActiveSet leave{*active, job_id};
  if (auto inserted = insert_provider_job(paths, job_id, provider->name(), "submitting", true);
      !inserted)
    return fail(inserted.error());

  auto submission = provider->submit_resumable(std::move(request));
  if (!submission) {
    std::string text =
        service_error_text(provider_registry(app), submission.error().display_text());
    if (auto recorded = finish_until_landed(paths, *active, job_id, finish_with_error(text));
        !recorded)
      log::warn(kAiCommandsLog, "Failed to record the refused submission of generation job {}: {}",
                job_id, log::escaped(recorded.error()));
    return fail(text);
  }
  std::optional<std::string> task_id;
  if (auto* task = std::get_if<providers::SubmittedTask>(&*submission))
    task_id = task->external_task_id;

  auto outcome = submission_outcome(std::move(*submission));
  std::expected<void, std::string> recorded =
      outcome ? finish_until_landed(paths, *active, job_id, *outcome)
              : std::expected<void, std::string>(std::unexpected(outcome.error()));
  if (!recorded && outcome && is_status_rule_refusal(recorded.error())) {
    warn_refused_outcome(job_id, *outcome, recorded.error());
    return fail(recorded.error());
  }
  if (!recorded) {
    log::warn(kAiCommandsLog,
              "Failed to record the submitted generation job {} (provider task {}); it stays "
              "submitting and is not submitted again: {}",
              job_id, log::escaped(task_id.value_or("none")), log::escaped(recorded.error()));
    return fail(recorded.error());
  }
  return Json(job_id);
}

// The job enters the active set (and takes its lock file) before its row is written, so that no
// process ever finds the row running while nothing tells that its task lives; a job whose lock
// file cannot be made is refused before anything is written or started.
CommandResult submit_background_job(AppHandle& app, providers::SharedProvider provider,
                                    const std::string& job_id,
                                    providers::GenerateRequestDto request) {
  auto active = active_jobs(app);
  if (auto entered = active->enter(app.paths(), job_id); !entered) return fail(entered.error());
  if (auto inserted = insert_provider_job(app.paths(), job_id, provider->name(), "running", false);
      !inserted) {
    active->leave(job_id);
    return fail(inserted.error());
  }
  auto registry = app.state().find<providers::LazyProviderRegistry>();
  auto spawned =
      app.executor().spawn_blocking([paths = app.paths(), provider = std::move(provider), registry,
                                     active, job_id, request = std::move(request)]() mutable {
        run_generation_job_task(paths, provider, *registry, *active, job_id, std::move(request));
      });
  if (!spawned) {
    // No task will finish the job: it ends as failed instead of staying "running".
    active->leave(job_id);
    (void)finish_generation_job(app.paths(), job_id, finish_with_error(spawned.error()));
    return fail(spawned.error());
  }
  return Json(job_id);
}

CommandResult reload_after_finish(const AppPaths& paths, const std::string& job_id,
                                  const JobFinish& finish) {
  bool succeeded = finish.status == "succeeded";
  if (auto done = finish_generation_job(paths, job_id, finish); !done) {
    if (is_status_rule_refusal(done.error())) warn_refused_outcome(job_id, finish, done.error());
    return fail(done.error());
  }
  auto record = load_generation_job_record(paths, job_id,
                                           succeeded ? "generation job disappeared after success"
                                                     : "generation job disappeared after failure");
  if (!record) return fail(record.error());
  return std::move(*record);
}

// One exchange with the provider of a resumable job.
// `submission_in_flight`: a living process (this one or another instance) still writes what the
// provider answered to the submission, so a row without a task id is not yet a lost one.
CommandResult poll_resumable_job(AppHandle& app, GenerationJobRow row, bool submission_in_flight) {
  const AppPaths& paths = app.paths();
  const providers::ProviderRegistry& registry = provider_registry(app);
  auto provider = registry.find(row.provider_id);
  if (!provider) return fail(fmt::format("Provider not found for job: {}", row.provider_id));
  GenerationJobRecord loaded = to_generation_job_record(row);
  if (!row.external_task_id && submission_in_flight) {
    (void)touch_generation_job(paths, row.job_id);
    return loaded.to_json();
  }
  if (!row.external_task_id) {
    JobFinish missing = finish_with_error("missing external task id");
    if (auto done = finish_generation_job(paths, row.job_id, missing); !done)
      return fail(done.error());
    loaded.status = missing.status;
    loaded.error = missing.error;
    return loaded.to_json();
  }

  auto polled = provider->poll_resumable(
      {*row.external_task_id, parse_optional_json(row.poll_descriptor_json)});
  if (!polled) {
    const providers::AiError& error = polled.error();
    if (error.kind == providers::AiErrorKind::TaskFailed)
      return reload_after_finish(paths, row.job_id,
                                 finish_with_error(service_error_text(registry, error.detail)));
    // A transient failure: nothing is written and the next call asks again. The provider's text
    // may quote a whole reply, so it is redacted like every stored error.
    std::string text = service_error_text(registry, error.display_text());
    loaded.error = redact_job_text(text).value_or(text);
    loaded.error_category = "network";
    return loaded.to_json();
  }
  return std::visit(
      Overloaded{
          [&](providers::PendingTask&) -> CommandResult {
            (void)touch_generation_job(paths, row.job_id);
            return loaded.to_json();
          },
          [&](providers::CompletedImage& image) -> CommandResult {
            return reload_after_finish(paths, row.job_id, finish_with_image(image.result_url));
          },
          [&](providers::FailedTask& failed) -> CommandResult {
            return reload_after_finish(
                paths, row.job_id, finish_with_error(service_error_text(registry, failed.message)));
          },
      },
      *polled);
}

// A job of a provider that cannot be resumed: its task runs in this process or in another living
// instance on the same data folder, or it is gone. `task_was_active` is seen before the row is
// read: the task writes its outcome before it leaves the active set (and lets its lock file go),
// so a row still running with no task seen beforehand was truly interrupted, and a task that ends
// between the two reads is never mistaken for a lost one.
CommandResult check_background_job(AppHandle& app, const GenerationJobRow& row,
                                   bool task_was_active) {
  GenerationJobRecord loaded = to_generation_job_record(row);
  if (task_was_active) {
    (void)touch_generation_job(app.paths(), row.job_id);
    return loaded.to_json();
  }
  JobFinish interrupted = finish_with_error(std::string(kJobInterruptedError));
  interrupted.status = "unknown";
  if (auto done = finish_generation_job(app.paths(), row.job_id, interrupted); !done)
    return fail(done.error());
  loaded.status = interrupted.status;
  loaded.error = interrupted.error;
  loaded.error_category = "interrupted";
  return loaded.to_json();
}

}  // namespace

std::expected<void, std::string> finish_generation_job(const AppPaths& paths,
                                                       std::string_view job_id, JobFinish finish) {
  auto result = keep_storable_result(std::move(finish.result));
  auto error = redact_job_text(finish.error);
  auto task_id = sanitize_external_task_id(finish.external_task_id);
  auto result_url = keep_storable_result_url(std::move(finish.result_url));

  auto connection = open_generation_job_db(paths);
  if (!connection) return std::unexpected(connection.error());
  auto load_failure = [](std::string_view cause) {
    return std::unexpected(fmt::format("Failed to load generation job before update: {}", cause));
  };
  auto update_failure = [](std::string_view cause) {
    return std::unexpected(fmt::format("Failed to update generation job: {}", cause));
  };
  // The write lock is taken before the status is read, so no other write lands in between.
  auto transaction = sqlite::Transaction::begin(*connection, "BEGIN IMMEDIATE");
  if (!transaction) return load_failure(transaction.error());
  auto query = connection->prepare(
      "SELECT status, submit_attempts FROM ai_generation_jobs WHERE job_id = ?1");
  if (!query) return load_failure(query.error());
  if (auto bound = query->bind(1, job_id); !bound) return load_failure(bound.error());
  auto step = query->step();
  if (!step) return load_failure(step.error());
  if (!*step) return load_failure("Query returned no rows");
  auto current = query->column_text(0);
  if (!current) return load_failure(current.error());
  auto attempts = query->column_int64(1);
  if (!attempts) return load_failure(attempts.error());
  if (auto allowed = check_job_status_transition(*current, finish.status,
                                                 static_cast<std::uint32_t>(*attempts));
      !allowed)
    return allowed;

  auto updated = connection->execute(
      "UPDATE ai_generation_jobs SET status = ?1, result = ?2, error = ?3, updated_at = ?4, "
      "phase = COALESCE(?6, phase), external_task_id = COALESCE(?7, external_task_id), "
      "poll_descriptor_json = COALESCE(?8, poll_descriptor_json), "
      "result_url = COALESCE(?9, result_url) WHERE job_id = ?5",
      finish.status, result, error, now_unix_millis(), job_id, finish.phase, task_id,
      finish.poll_descriptor_json, result_url);
  if (!updated) return update_failure(updated.error());
  if (auto committed = transaction->commit(); !committed) return update_failure(committed.error());
  return {};
}

GenerationJobRecord not_found_job_record(std::string_view job_id) {
  std::int64_t now = now_unix_millis();
  return GenerationJobRecord{
      .job_id = std::string(job_id),
      .status = "not_found",
      .error = "job not found",
      .media_type = "unknown",
      .provider_id = "unknown",
      .phase = "unknown",
      .poll_descriptor = nullptr,
      .error_category = "not_found",
      .network_route = "system",
      .created_at = now,
      .updated_at = now,
  };
}

CommandResult submit_generate_image_job(providers::GenerateRequestDto request, AppHandle& app) {
  log::info(kAiCommandsLog, "Submitting generation job with model: {}",
            log::escaped(request.model));
  auto provider = choose_provider_for_model(provider_registry(app), request.model);
  if (!provider) return fail("Provider not found");
  std::string job_id = new_uuid_v4();
  if (provider->supports_resumable())
    return submit_resumable_job(app, provider, job_id, std::move(request));
  return submit_background_job(app, std::move(provider), job_id, std::move(request));
}

CommandResult get_generate_image_job(std::string job_id, AppHandle& app) {
  bool task_was_active = app.state().get<ActiveGenerationJobs>().contains(job_id) ||
                         ActiveGenerationJobs::held_by_a_living_process(app.paths(), job_id);
  auto loaded = load_generation_job(app.paths(), job_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return not_found_job_record(job_id).to_json();
  GenerationJobRow& row = **loaded;
  if (row.status == "succeeded" || row.status == "failed" ||
      (row.status == "unknown" && !row.external_task_id))
    return to_generation_job_record(row).to_json();
  if (!row.resumable) return check_background_job(app, row, task_was_active);
  return poll_resumable_job(app, std::move(row), task_was_active);
}

}  // namespace velmora
