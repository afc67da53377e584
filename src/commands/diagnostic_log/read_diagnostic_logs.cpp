/*
 * Answers the page's log query by handing the candidate folders to read_logs, then returns its
 * records as JSON or its failure text.
 */
#include "commands/diagnostic_log/read_diagnostic_logs.hpp"

#include "base/logging/log_folders.hpp"

namespace velmora::diagnostic_log {

CommandResult read_diagnostic_logs(DiagnosticLogQueryDto query) {
  auto response = read_logs(log::log_directory_candidates(), query);
  if (!response) return fail(response.error());
  return response->to_json();
}

}  // namespace velmora::diagnostic_log
