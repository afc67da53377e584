/*
 * Adds the row that ties the command's name to its handler, marked Sync, with the argument `query`
 * typed as DiagnosticLogQueryDto.
 */
#include "commands/diagnostic_log/register.hpp"

#include "commands/diagnostic_log/read_diagnostic_logs.hpp"

namespace velmora {
namespace {
using namespace rows;
using diagnostic_log::DiagnosticLogQueryDto;
}  // namespace

void register_diagnostic_log_commands(CommandRows& t) {
  t.push_back(command("read_diagnostic_logs", Sync, &diagnostic_log::read_diagnostic_logs,
                      arg<DiagnosticLogQueryDto>("query")));
}

}  // namespace velmora
