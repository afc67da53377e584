#pragma once
// Reading back the newest records of the diagnostic log, redacted, optionally filtered by level,
// source and free text, newest first. Read-only: at most the 7 newest log files and 1 MiB taken
// from their ends, at most 250 records.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/diagnostic_log/limits.hpp"
#include "util/json_fwd.hpp"

namespace velmora::diagnostic_log {

inline constexpr std::string_view kLogsUnavailable =
    "Application logs are temporarily unavailable.";

// Records returned when the query names no limit.
inline constexpr std::uint32_t kDefaultLimit = 100;

// The argument `query`: an object with optional members, or an array of exactly these four
// values in this order.
struct DiagnosticLogQueryDto {
  std::optional<std::string> severity;
  std::optional<std::string> source;
  std::optional<std::string> query;
  std::optional<std::uint32_t> limit;

  static std::expected<DiagnosticLogQueryDto, std::string> read(const Json& value);
};

struct DiagnosticLogEntry {
  std::string id;                        // "<file name>:<line index>"
  std::optional<std::string> timestamp;  // as written; nothing for a line without the record shape
  std::string severity;                  // "trace" ... "error"
  std::string source;
  std::string message;

  Json to_json() const;
};

struct DiagnosticLogsResponse {
  bool available = false;
  std::vector<DiagnosticLogEntry> entries;

  Json to_json() const;
};

// Reads from the folder of `candidates` that the log writer takes (the first that exists as a
// folder in which this process may create files); not available when there is none. The only
// error is kLogsUnavailable (the folder cannot be listed, or a log file cannot be opened or read).
std::expected<DiagnosticLogsResponse, std::string> read_logs(
    const std::vector<std::filesystem::path>& candidates, const DiagnosticLogQueryDto& query);

// One file's bytes as records in file order (lossy UTF-8, LF or CRLF lines, redacted, trimmed,
// continuation lines appended to the record before them). Bytes that do not begin at the start
// of the file (`from_file_start` false) begin inside a line, which could be any part of a record
// (a forged record in the text of a message, for one): that first line is dropped, its index
// still used up.
std::vector<DiagnosticLogEntry> parse_log_records(std::string_view file_name,
                                                  std::string_view bytes,
                                                  bool from_file_start = true);

}  // namespace velmora::diagnostic_log
