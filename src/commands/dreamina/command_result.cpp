#include "commands/dreamina/command_result.hpp"

#include "commands/dreamina/cli_output.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

bool accepted(int exit_code, DreaminaCheckMode mode, const DreaminaSubmitFields& fields) {
  if (exit_code != 0) return false;
  switch (mode) {
    case DreaminaCheckMode::Submit:
      return fields.submit_id && fields.gen_status &&
             (*fields.gen_status == "querying" || *fields.gen_status == "success");
    case DreaminaCheckMode::Query:
      return fields.gen_status != "fail";
    case DreaminaCheckMode::Plain:
      return true;
  }
  return false;
}

}  // namespace

Json DreaminaCommandResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["submitId"] = record::optional_json(submit_id);
  out["genStatus"] = record::optional_json(gen_status);
  out["failReason"] = record::optional_json(fail_reason);
  out["complianceRequired"] = compliance_required;
  out["exitCode"] = record::optional_json(exit_code);
  out["stdout"] = stdout_text;
  out["stderr"] = stderr_text;
  out["error"] = record::optional_json(error);
  return out;
}

DreaminaCommandResult failed_before_run(std::string message) {
  DreaminaCommandResult result;
  result.error = std::move(message);
  return result;
}

std::string cut_cli_text(std::string_view text) {
  return std::string(utf8::take_code_points(text, kMaxCliErrorChars));
}

std::string cli_failure_text(std::string_view stdout_text, std::string_view stderr_text) {
  return cut_cli_text(utf8::trim_white_space(stderr_text).empty() ? stdout_text : stderr_text);
}

DreaminaCommandResult judge_dreamina_run(std::string stdout_text, std::string stderr_text,
                                         int exit_code, DreaminaCheckMode mode) {
  auto fields = extract_dreamina_submit_fields(stdout_text, stderr_text);
  DreaminaCommandResult result;
  result.ok = accepted(exit_code, mode, fields);
  if (!result.ok) {
    if (fields.fail_reason)
      result.error = cut_cli_text(*fields.fail_reason);
    else if (exit_code != 0 || mode != DreaminaCheckMode::Submit)
      result.error = cli_failure_text(stdout_text, stderr_text);
    else
      result.error = cut_cli_text(kSubmitNotAccepted);
  }
  result.submit_id = std::move(fields.submit_id);
  result.gen_status = std::move(fields.gen_status);
  result.fail_reason = std::move(fields.fail_reason);
  result.compliance_required = fields.compliance_required;
  result.exit_code = exit_code;
  result.stdout_text = std::move(stdout_text);
  result.stderr_text = std::move(stderr_text);
  return result;
}

}  // namespace velmora::dreamina
