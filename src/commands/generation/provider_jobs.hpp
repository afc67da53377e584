#pragma once
// Image generations with the built-in services as durable jobs: submit_generate_image_job records
// a job and answers its id, and every get_generate_image_job advances it by at most one provider
// exchange. Resumable services keep their task id (and poll descriptor) in the row, so a job goes
// on after a restart and is never submitted twice; a service that cannot be resumed runs in a
// background task of one process, and its job is marked unknown once no living process runs it.
// What a service answered is written again while its row cannot be written, until it lands.
#include <optional>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "commands/generation/generation_job_record.hpp"
#include "providers/generate_request.hpp"

namespace velmora {

inline constexpr std::string_view kJobInterruptedError =
    "job interrupted by app restart; no safe recovery handle was persisted";
inline constexpr std::string_view kInlinePayloadError =
    "provider returned an inline payload that cannot be stored";

CommandResult submit_generate_image_job(providers::GenerateRequestDto request, AppHandle& app);
CommandResult get_generate_image_job(std::string job_id, AppHandle& app);

// The final (or next) state of a job written by the provider-driven commands. Only the outcome of
// a submission sets the fields after `error`; a finish leaves those columns as they are.
struct JobFinish {
  std::string status;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> phase;
  std::optional<std::string> external_task_id;
  std::optional<std::string> poll_descriptor_json;
  std::optional<std::string> result_url;
};

// Writes a status change after the transition check, inside one write transaction so that a
// status written meanwhile by another call is seen by the check and never overwritten.
std::expected<void, std::string> finish_generation_job(const AppPaths& paths,
                                                       std::string_view job_id, JobFinish finish);

// The record answered for a job id that has no row; it is never stored.
GenerationJobRecord not_found_job_record(std::string_view job_id);

}  // namespace velmora
