#pragma once
// Running the Dreamina tool with an argument list and judging the run into a command result.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/dreamina/command_result.hpp"
#include "commands/dreamina/flag_rules.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::dreamina {

class DreaminaRuns;

inline constexpr std::string_view kCliNotFound = "未找到 dreamina CLI 二进制";
inline constexpr std::string_view kCliStartFailed = "执行 dreamina 失败：";

// One completed run, both streams decoded as UTF-8 with U+FFFD for invalid bytes.
struct DreaminaCliOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  bool success() const { return exit_code == 0; }
};

// Runs the tool at `tool` (not looked up here) with the child environment of the tool; fails with
// "执行 dreamina 失败：<system description>" when it cannot be started.
std::expected<DreaminaCliOutput, std::string> run_dreamina_cli(const std::filesystem::path& tool,
                                                               const std::vector<std::string>& args,
                                                               DreaminaRuns& runs);

// Looks the tool up, runs it and judges the run; every failure travels in the result.
DreaminaCommandResult run_dreamina_command(const std::vector<std::string>& args,
                                           DreaminaCheckMode mode, DreaminaRuns& runs);

// The answer of a generation command: a failed check without locating or running the tool, else
// the run of the built list in Submit mode.
CommandResult submit_generation(const Built<ArgList>& args, AppHandle& app);

}  // namespace velmora::dreamina
