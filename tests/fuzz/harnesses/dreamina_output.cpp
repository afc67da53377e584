// What the Dreamina tool prints, through the readers the commands use on it: the judgement of a
// run (standard output, a NUL byte, then standard error; the first byte chooses the exit code and
// the mode), the version, credits, login start and session list readers, and the answers written
// from them.
#include <cstdint>

#include "commands/dreamina/command_result.hpp"
#include "commands/dreamina/login_commands.hpp"
#include "commands/dreamina/task_commands.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::dreamina;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choice = input.byte();
  std::string_view text = input.rest();
  std::string_view out = input.until('\0');
  std::string_view err = input.rest();

  const auto mode = static_cast<DreaminaCheckMode>(choice % 3);
  const int exit_code = (choice / 3) % 2;
  auto judged = judge_dreamina_run(std::string(out), std::string(err), exit_code, mode);
  (void)dump_json(judged.to_json());
  fuzz::check(!judged.ok || exit_code == 0, "a failed run judged ok");

  (void)dump_json(parse_dreamina_version(text).to_json());
  (void)parse_dreamina_credits(text);
  (void)parse_dreamina_oauth_start(text);
  (void)parse_dreamina_session_list(text);
  return 0;
}
