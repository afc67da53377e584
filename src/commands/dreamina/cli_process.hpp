#pragma once
// One run of an outside program to its end: standard input the null device, both output pipes
// drained together, the program in its own process group, registered with the live runs (with
// what it has printed so far) so that the application's end ends it too and says what it printed.
// This is the seam between the Dreamina runner and the platform's child processes.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/environment.hpp"

namespace velmora::dreamina {

class DreaminaRuns;

struct CliProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit code; a run ended by a signal counts as 128 + the signal number, as in a shell.
  int exit_code = 0;
};

// Runs `program` with `args` (each one process argument) and exactly `environment` in the working
// folder of the application, without a time-out. Fails with the system's description of the error
// ("<message> (os error <code>)") when the program cannot be started.
std::expected<CliProcessOutput, std::string> run_cli_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const process::Environment& environment, DreaminaRuns& runs);

}  // namespace velmora::dreamina
