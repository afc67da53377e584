#include "commands/generation/job_status.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora {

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
    return std::unexpected(fmt::format("unsupported generation job status: {}", next));
  if (submit_attempts > 1)
    return std::unexpected(std::string("generation job submit_attempts cannot exceed 1"));
  if (!current || *current == next) return {};
  // A stored word outside the list is treated as a status that is neither terminal nor unknown.
  if (is_terminal_job_status(*current))
    return std::unexpected(
        fmt::format("terminal generation job cannot transition from {} to {}", *current, next));
  if (*current == "unknown") {
    if (next == "recoverable_wait" || next == "canceled" || next == "running") return {};
    return std::unexpected(
        std::string("unknown generation jobs require an external task id before recovery"));
  }
  if (next == "submitting" && submit_attempts == 1)
    return std::unexpected(
        std::string("generation job submit already attempted; refusing duplicate submission"));
  return {};
}

bool status_clears_error(std::string_view status) {
  return status == "running" || status == "succeeded" || status == "materializing";
}

}  // namespace velmora
