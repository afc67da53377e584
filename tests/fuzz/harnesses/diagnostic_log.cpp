// Reading the diagnostic log back: a log file of the input's bytes (after a first byte that
// chooses the query) through the command's reader, which takes the newest records from the
// file's end, splits them into records with their continuation lines, redacts and filters them.
// Every record answered has a level the reader knows and a bounded source.
#include <cstdint>
#include <fstream>

#include "commands/diagnostic_log/reader.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::diagnostic_log;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choice = input.byte();
  const auto folder = fuzz::scratch_folder() / "logs";
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "storyboard.log", std::ios::binary | std::ios::trunc);
    out.write(input.rest().data(), static_cast<std::streamsize>(input.rest().size()));
  }
  static const char* const kLevels[] = {"trace", "debug", "info", "warn", "error", "Warn"};
  DiagnosticLogQueryDto query;
  if (choice & 1) query.severity = kLevels[(choice >> 1) % 6];
  if (choice & 16) query.source = "velmora_lib";
  if (choice & 32) query.query = "a";
  if (choice & 64) query.limit = choice & 128 ? 0u : 3u;
  auto logs = read_logs({folder}, query);
  fuzz::check(logs.has_value(), "a readable log folder reported unavailable");
  for (const auto& entry : logs->entries) {
    fuzz::check(entry.severity == "trace" || entry.severity == "debug" ||
                    entry.severity == "info" || entry.severity == "warn" ||
                    entry.severity == "error",
                "a record of an unknown level", entry.severity);
    fuzz::check(entry.source.size() <= kMaxSourceBytes, "a source longer than the cap");
  }
  (void)logs->to_json();
  (void)parse_log_records("storyboard.log", input.rest());
  // Bytes cut from a file's end: the first line is never a record of its own.
  for (const auto& entry : parse_log_records("storyboard.log", input.rest(), false))
    fuzz::check(entry.id != "storyboard.log:0", "the cut first line became a record", entry.id);
  return 0;
}
