#pragma once
// The job records of generations that the interface runs itself (user-defined HTTP services,
// Dreamina): the back end only validates, normalises and keeps them, under the same status rules
// as the jobs it drives, so that after a restart the interface finds its jobs and polls them
// instead of submitting them anew.
#include <cstdint>
#include <optional>
#include <string>

#include "base/command_spec.hpp"
#include "commands/generation/generation_job_requests.hpp"
#include "commands/generation/limits.hpp"

namespace velmora {

inline constexpr std::uint32_t kDefaultJobListLimit = 100;

CommandResult create_generation_job(CreateGenerationJobDto request, AppHandle& app);
CommandResult update_generation_job_record(UpdateGenerationJobDto request, AppHandle& app);
CommandResult get_generation_job(std::string job_id, AppHandle& app);
CommandResult list_generation_jobs(std::optional<std::uint32_t> limit, AppHandle& app);
CommandResult forget_generation_job(std::string job_id, AppHandle& app);

// Absent: the default; then trimmed and cut to `limit` characters. A blank text gives "".
std::string clip_request_text(const std::optional<std::string>& text, std::string_view fallback,
                              std::size_t limit);

}  // namespace velmora
