#pragma once
// Command `read_diagnostic_logs`: the newest records of the diagnostic log, redacted.
#include "commands/diagnostic_log/reader.hpp"
#include "base/command_spec.hpp"

namespace velmora::diagnostic_log {

// Reads from the log folders the writer chooses from. Fails only with
// "Application logs are temporarily unavailable.".
CommandResult read_diagnostic_logs(DiagnosticLogQueryDto query);

}  // namespace velmora::diagnostic_log
