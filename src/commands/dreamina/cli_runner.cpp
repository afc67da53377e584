#include "commands/dreamina/cli_runner.hpp"

#include "commands/dreamina/cli_locate.hpp"
#include "commands/dreamina/cli_process.hpp"
#include "commands/dreamina/cli_runs.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {

std::expected<DreaminaCliOutput, std::string> run_dreamina_cli(const std::filesystem::path& tool,
                                                               const std::vector<std::string>& args,
                                                               DreaminaRuns& runs) {
  auto output = run_cli_process(tool, args, dreamina_cli_environment(), runs);
  if (!output) return std::unexpected(std::string(kCliStartFailed) + output.error());
  return DreaminaCliOutput{utf8::decode_lossy(output->stdout_bytes),
                           utf8::decode_lossy(output->stderr_bytes), output->exit_code};
}

DreaminaCommandResult run_dreamina_command(const std::vector<std::string>& args,
                                           DreaminaCheckMode mode, DreaminaRuns& runs) {
  auto tool = locate_dreamina_cli();
  if (!tool) return failed_before_run(std::string(kCliNotFound));
  auto output = run_dreamina_cli(*tool, args, runs);
  if (!output) return failed_before_run(std::move(output.error()));
  return judge_dreamina_run(std::move(output->stdout_text), std::move(output->stderr_text),
                            output->exit_code, mode);
}

CommandResult submit_generation(const Built<ArgList>& args, AppHandle& app) {
  if (!args) return failed_before_run(args.error()).to_json();
  return run_dreamina_command(*args, DreaminaCheckMode::Submit, runs_of(app)).to_json();
}

}  // namespace velmora::dreamina
