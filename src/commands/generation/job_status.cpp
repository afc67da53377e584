/*
 * Decides which status a job may take next and answers with nothing or a refusal text. The check
 * and the later test of an error text share the same fixed beginnings, so a caller can tell a
 * broken rule from a storage failure without a separate error type.
 */
#include "commands/generation/job_status.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora {
namespace {

// The beginnings of the refusals of the transition check, each as it writes it below.
constexpr std::string_view kUnsupportedStatus = "unsupported generation job status: ";
constexpr std::string_view kTooManyAttempts = "generation job submit_attempts cannot exceed 1";
constexpr std::string_view kFromTerminal = "terminal generation job cannot transition from ";
constexpr std::string_view kUnknownNeedsTask =
    "unknown generation jobs require an external task id before recovery";
constexpr std::string_view kDuplicateSubmission =
    "generation job submit already attempted; refusing duplicate submission";

}  // namespace

bool is_job_status(std::string_view status) {
  return std::ranges::find(kJobStatuses, status) != std::end(kJobStatuses);
}

bool is_terminal_job_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "canceled" ||
         status == "not_found";
}

std::expected<void, std::string> check_job_status_transition(
    std::optional<std::string_view> current, std::string_view next, std::uint32_t submit_attempts) {
  if (!is_job_status(next))
    return std::unexpected(fmt::format("{}{}", kUnsupportedStatus, next));
  // Tested before the equal-status shortcut, so a count of 2 is refused even when the status stays
  // the same.
  if (submit_attempts > 1) return std::unexpected(std::string(kTooManyAttempts));
  // Rewriting the same status passes, also for a terminal one. A new row leaves here too, so it
  // may start as "submitting" with a count of 1.
  if (!current || *current == next) return {};
  // A stored word outside the list is treated as a status that is neither terminal nor unknown.
  if (is_terminal_job_status(*current))
    return std::unexpected(fmt::format("{}{} to {}", kFromTerminal, *current, next));
  if (*current == "unknown") {
    if (next == "recoverable_wait" || next == "canceled" || next == "running") return {};
    return std::unexpected(std::string(kUnknownNeedsTask));
  }
  // From "queued" with a count of 0 this move passes; with a count of 1 it is refused.
  if (next == "submitting" && submit_attempts == 1)
    return std::unexpected(std::string(kDuplicateSubmission));
  return {};
}

bool is_status_rule_refusal(std::string_view error) {
  // Matches at the start only: a refusal with other text put before it is not recognised.
  for (std::string_view refusal :
       {kUnsupportedStatus, kTooManyAttempts, kFromTerminal, kUnknownNeedsTask,
        kDuplicateSubmission})
    if (error.starts_with(refusal)) return true;
  return false;
}

bool status_clears_error(std::string_view status) {
  return status == "running" || status == "succeeded" || status == "materializing";
}

}  // namespace velmora
