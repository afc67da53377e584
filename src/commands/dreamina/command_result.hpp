#pragma once
// The answer of the Dreamina generation, task and session commands, and how a finished tool run
// is judged into it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dreamina/limits.hpp"
#include "util/json.hpp"

namespace velmora::dreamina {

// How a finished run is judged.
enum class DreaminaCheckMode {
  Submit,  // exit 0, a submit id, and a status of "querying" or "success"
  Query,   // exit 0 and a status other than "fail" (a missing status is accepted)
  Plain,   // exit 0
};

inline constexpr std::string_view kSubmitNotAccepted =
    "Dreamina CLI 未返回有效的 submit_id + gen_status（querying/success），提交结果未被接受。";

struct DreaminaCommandResult {
  bool ok = false;
  std::optional<std::string> submit_id;
  std::optional<std::string> gen_status;
  std::optional<std::string> fail_reason;
  bool compliance_required = false;
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;

  // Every member in its fixed order; absent values as null.
  Json to_json() const;
};

// The answer when a check of the calling command fails before the tool is run, or when the tool
// cannot be found or started: ok false with only the error set.
DreaminaCommandResult failed_before_run(std::string message);

// Judges a finished run (output already decoded) under a mode.
DreaminaCommandResult judge_dreamina_run(std::string stdout_text, std::string stderr_text,
                                         int exit_code, DreaminaCheckMode mode);

// The first `kMaxCliErrorChars` characters of a text.
std::string cut_cli_text(std::string_view text);

// The failure text of a finished run: its standard error when that is not blank, else its
// standard output, taken whole and cut to `kMaxCliErrorChars` characters.
std::string cli_failure_text(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace velmora::dreamina
