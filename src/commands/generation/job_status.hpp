#pragma once
// The status words of a generation job and the rule that decides which status writes are allowed.
// A job is handed to the outside service at most once: submit_attempts is 0 or 1, and an existing
// job cannot move into "submitting" a second time.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kJobStatuses[] = {
    "queued",    "submitting", "running",  "materializing", "recoverable_wait",
    "succeeded", "failed",     "canceled", "not_found",     "unknown",
};

bool is_job_status(std::string_view status);
bool is_terminal_job_status(std::string_view status);

// Checks one status write. `current` is absent for a new row; `submit_attempts` is the stored
// count of an existing job, or the count about to be stored for a new row.
std::expected<void, std::string> check_job_status_transition(
    std::optional<std::string_view> current, std::string_view next, std::uint32_t submit_attempts);

// Whether `error` is a refusal of check_job_status_transition (rather than a failure to store).
bool is_status_rule_refusal(std::string_view error);

// Statuses whose writes clear the job's error and error category.
bool status_clears_error(std::string_view status);

}  // namespace velmora
