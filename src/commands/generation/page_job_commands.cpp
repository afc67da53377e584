/*
 * Serves the page's job commands by reading and writing rows of ai_generation_jobs; no provider is
 * contacted here. Creating and updating both normalise the request, write the row and then answer
 * with that row loaded again, so the reply shows what was stored, not what was sent. An update
 * does its read, its checks against the stored row and its write in one write transaction, and a
 * failed check returns before anything is written. Listing gathers ids first and loads each row
 * separately.
 */
#include "commands/generation/page_job_commands.hpp"

#include <fmt/format.h>

#include "commands/generation/job_sanitizers.hpp"
#include "commands/generation/job_status.hpp"
#include "commands/generation/job_store.hpp"
#include "commands/generation/limits.hpp"
#include "commands/generation/poll_descriptor.hpp"
#include "network/route.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

std::string unsupported_route(std::string_view route) {
  return fmt::format("unsupported network route: {}", route);
}

// Statuses in which a new row has been, or may have been, handed to the outside service.
bool implies_submission(std::string_view status) {
  // These rows start with their one attempt used, so a later move into "submitting" from another
  // status would count as a second one and be refused.
  return status == "submitting" || status == "running" || status == "materializing" ||
         status == "succeeded" || status == "unknown";
}

// Trims before it cuts, so leading blanks use up none of the limit, and counts code points, so no
// multi-byte character is split. A cut can still leave a blank at the end: "ab cd" with limit 3
// gives "ab ".
std::string clip(std::string_view text, std::size_t limit) {
  return std::string(utf8::take_code_points(utf8::trim_white_space(text), limit));
}

CommandResult reply_with_row(const AppPaths& paths, std::string_view job_id,
                             std::string_view missing) {
  auto record = load_generation_job_record(paths, job_id, missing);
  if (!record) return fail(record.error());
  return std::move(*record);
}

// A null bound to a COALESCE column keeps the stored value, so a request cannot clear those. The
// columns without it (status, error, error_category, network_route, submit_attempts) take exactly
// what is bound, so the caller must pass their final values, carried over from the stored row
// where needed.
constexpr std::string_view kUpdateStatement =
    "UPDATE ai_generation_jobs SET\n"
    "          status = ?1,\n"
    "          phase = COALESCE(?2, phase),\n"
    "          external_task_id = COALESCE(?3, external_task_id),\n"
    "          poll_descriptor_json = COALESCE(?4, poll_descriptor_json),\n"
    "          result = COALESCE(?5, result),\n"
    "          result_url = COALESCE(?6, result_url),\n"
    "          error = ?7,\n"
    "          error_category = ?8,\n"
    "          network_route = ?9,\n"
    "          submit_attempts = ?10,\n"
    "          resumable = COALESCE(?11, resumable),\n"
    "          last_poll_at = COALESCE(?12, last_poll_at),\n"
    "          consecutive_network_errors = COALESCE(?13, consecutive_network_errors),\n"
    "          updated_at = ?14\n"
    "        WHERE job_id = ?15";

std::unexpected<CommandError> update_failure(std::string_view cause) {
  return fail(fmt::format("Failed to update generation job record: {}", cause));
}

// Checks the update against the stored row and writes it. Runs inside the caller's write
// transaction, so no other write can land between the read and the UPDATE.
CommandResult apply_update(sqlite::Connection& connection, const UpdateGenerationJobDto& request) {
  auto loaded = load_generation_job_on(connection, request.job_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail("job not found");
  const GenerationJobRow& stored = **loaded;

  // An absent status means the stored one, which still goes through the transition check, as a
  // move to itself.
  std::string status = request.status.value_or(stored.status);
  if (auto allowed = check_job_status_transition(stored.status, status, stored.submit_attempts);
      !allowed)
    return fail(allowed.error());
  // Only entering "submitting" counts: a queued row with 0 goes to 1, and repeating "submitting"
  // leaves it at 1. A row that has 1 and enters again would reach 2, which the next test refuses,
  // so one job is never paid for twice.
  std::uint32_t attempts =
      stored.submit_attempts + (status == "submitting" && stored.status != "submitting" ? 1 : 0);
  if (attempts > 1)
    return fail("generation job submit already attempted; refusing duplicate submission");

  // An id the sanitizer drops becomes null here, and the UPDATE then keeps the stored one.
  auto task_id = sanitize_external_task_id(request.external_task_id);
  // Recovery needs a task id that will actually be stored, not merely one that was sent.
  if (stored.status == "unknown" && (status == "recoverable_wait" || status == "running") &&
      !task_id && !stored.external_task_id)
    return fail("unknown generation jobs require an external task id before recovery");

  // The stored route is tested even when the request names none, so a row whose route is not
  // recognised accepts no update through this command.
  if (!network::route_named(stored.network_route))
    return fail(unsupported_route(stored.network_route));
  // Naming the route is allowed only as a repetition of the stored one. It is compared as sent,
  // without the trimming that creation applies.
  if (request.network_route) {
    if (!network::route_named(*request.network_route))
      return fail(unsupported_route(*request.network_route));
    if (*request.network_route != stored.network_route)
      return fail(
          "generation job network route is immutable; create a separately approved migration "
          "instead");
  }

  // A descriptor that the check refuses fails the whole update; an absent one gives null and keeps
  // what is stored.
  auto descriptor = serialize_poll_descriptor(request.poll_descriptor);
  if (!descriptor) return fail(descriptor.error());
  auto result = keep_storable_result(request.result);
  auto result_url = keep_storable_result_url(request.result_url);

  // In a status that clears errors both stay null, and the UPDATE empties the columns. Otherwise
  // each falls back to its stored value by itself, because these columns have no COALESCE; a new
  // error may thus stand beside the earlier category.
  std::optional<std::string> error, category;
  if (!status_clears_error(status)) {
    error = redact_job_text(request.error);
    if (!error) error = stored.error;
    category = sanitize_error_category(request.error_category);
    if (!category) category = stored.error_category;
  }
  // Absent must stay null to keep the stored flag; an explicit false becomes 0, which COALESCE
  // treats as a value and writes.
  std::optional<std::int64_t> resumable;
  if (request.resumable) resumable = *request.resumable ? 1 : 0;
  std::optional<std::int64_t> network_errors;
  if (request.consecutive_network_errors) network_errors = *request.consecutive_network_errors;

  // The arguments bind by position, ?1 to ?15, so their order must follow the statement.
  auto updated = connection.execute(kUpdateStatement, status, request.phase, task_id, *descriptor,
                                    result, result_url, error, category, stored.network_route,
                                    std::int64_t{attempts}, resumable, request.last_poll_at,
                                    network_errors, now_unix_millis(), request.job_id);
  // The number of changed rows needs no test: the row was found above under the same write lock.
  if (!updated) return update_failure(updated.error());
  // Null only signals success; the caller replies with the reloaded row instead.
  return Json(nullptr);
}

}  // namespace

std::string clip_request_text(const std::optional<std::string>& text, std::string_view fallback,
                              std::size_t limit) {
  return clip(text ? std::string_view(*text) : fallback, limit);
}

CommandResult create_generation_job(CreateGenerationJobDto request, AppHandle& app) {
  std::string fresh_id = new_uuid_v4();
  NewGenerationJob job;
  // The fallback UUID fits well within the limit, but an id from the page may be trimmed or cut.
  // From here on job.job_id is the row's key, and the final lookup uses it rather than the
  // request's id.
  job.job_id = clip_request_text(request.job_id, fresh_id, kMaxJobIdChars);
  job.media_type = clip(request.media_type, kMaxJobWordChars);
  job.provider_id = clip(request.provider_id, kMaxProviderIdChars);
  if (request.model_id) {
    // A model id that is blank after trimming is left absent instead of being stored as "".
    auto model = clip(*request.model_id, kMaxJobModelIdChars);
    if (!model.empty()) job.model_id = std::move(model);
  }
  job.status = clip_request_text(request.status, "queued", kMaxJobWordChars);
  job.phase = clip_request_text(request.phase, "submit", kMaxJobWordChars);
  job.network_route = clip_request_text(request.network_route, "system", kMaxJobWordChars);
  // Tested after the default and the clipping, since that is the text the row receives.
  if (!network::route_named(job.network_route)) return fail(unsupported_route(job.network_route));
  auto descriptor = serialize_poll_descriptor(request.poll_descriptor);
  if (!descriptor) return fail(descriptor.error());
  job.poll_descriptor_json = std::move(*descriptor);
  // A "queued" row starts at 0 and leaves its one submission to a later update; a "running" one
  // starts at 1.
  job.submit_attempts = implies_submission(job.status) ? 1 : 0;
  job.resumable = request.resumable.value_or(true);
  // These go on as they came: the insert sanitizes them before it opens the database.
  job.config_fingerprint = std::move(request.config_fingerprint);
  job.external_task_id = std::move(request.external_task_id);
  job.result_url = std::move(request.result_url);
  job.error = std::move(request.error);
  job.error_category = std::move(request.error_category);

  if (auto inserted = insert_generation_job_row(app.paths(), job); !inserted)
    return fail(inserted.error());
  return reply_with_row(app.paths(), job.job_id, "generation job disappeared after insert");
}

CommandResult update_generation_job_record(UpdateGenerationJobDto request, AppHandle& app) {
  {
    // The inner block ends the transaction and closes this connection before the reply opens its
    // own.
    auto connection = open_generation_job_db(app.paths());
    if (!connection) return fail(connection.error());
    // Taking the write lock at once matters: after a plain BEGIN, SQLite would seek it only at the
    // UPDATE and could fail there as busy, with the checks already done.
    auto transaction = sqlite::Transaction::begin(*connection, "BEGIN IMMEDIATE");
    if (!transaction) return update_failure(transaction.error());
    if (auto applied = apply_update(*connection, request); !applied) return applied;
    if (auto committed = transaction->commit(); !committed)
      return update_failure(committed.error());
  }
  return reply_with_row(app.paths(), request.job_id, "generation job disappeared after update");
}

CommandResult get_generation_job(std::string job_id, AppHandle& app) {
  // Trimmed because creation stores ids trimmed and the lookup is exact.
  return reply_with_row(app.paths(), utf8::trim_white_space(job_id), "job not found");
}

CommandResult list_generation_jobs(std::optional<std::uint32_t> limit, AppHandle& app) {
  auto connection = open_generation_job_db(app.paths());
  if (!connection) return fail(connection.error());
  // Absent gives 100, 0 gives 1 and 1000 gives 500.
  std::uint32_t n = std::clamp(limit.value_or(kDefaultJobListLimit), 1u, kMaxJobListLimit);
  auto query = connection->prepare(
      "SELECT job_id FROM ai_generation_jobs ORDER BY updated_at DESC LIMIT ?1");
  if (!query) return fail(fmt::format("Failed to prepare generation job list: {}", query.error()));
  if (auto bound = query->bind(1, std::int64_t{n}); !bound)
    return fail(fmt::format("Failed to list generation jobs: {}", bound.error()));
  // Only ids are read in this pass, so that one unreadable row can be skipped below instead of
  // failing the list. The answer may therefore hold fewer than n jobs.
  std::vector<std::string> ids;
  // `first` only chooses the error text: a failure at the first step counts as listing, a later
  // one as reading.
  for (bool first = true;; first = false) {
    auto step = query->step();
    if (!step)
      return fail(
          (first ? "Failed to list generation jobs: " : "Failed to read generation job list: ") +
          step.error());
    if (!*step) break;
    auto id = query->column_text(0);
    if (!id) return fail(fmt::format("Failed to read generation job list: {}", id.error()));
    ids.push_back(std::move(*id));
  }
  Json records = Json::array();
  for (const auto& id : ids) {
    // A row removed meanwhile, or one that cannot be read, is left out.
    auto row = load_generation_job(app.paths(), id);
    if (row && *row) records.push_back(to_generation_job_record(**row).to_json());
  }
  return records;
}

CommandResult forget_generation_job(std::string job_id, AppHandle& app) {
  auto connection = open_generation_job_db(app.paths());
  if (!connection) return fail(connection.error());
  // No status rule applies: a job is deleted even while it is running.
  auto removed = connection->execute("DELETE FROM ai_generation_jobs WHERE job_id = ?1",
                                     utf8::trim_white_space(job_id));
  if (!removed) return fail(fmt::format("Failed to forget generation job: {}", removed.error()));
  // False means that no row had the id, so forgetting a job twice is no error.
  return Json(*removed > 0);
}

}  // namespace velmora
