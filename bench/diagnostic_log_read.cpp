// One read_diagnostic_logs call over a full 1 MiB window of realistic lines: redaction, parsing
// and filtering run on the main thread, so this is the time the event loop is blocked.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/logging/redaction.hpp"
#include "commands/diagnostic_log/reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::diagnostic_log;
using velmora::log::redact_log_line;

fs::path make_log_folder() {
  fs::path folder = fs::temp_directory_path() / fmt::format("velmora-bench-{}", ::getpid());
  fs::create_directories(folder);
  std::ofstream out(folder / "storyboard.log.2026-01-02");
  std::size_t written = 0;
  for (int i = 0; written < 2 * kMaxLogReadBytes; ++i) {
    std::string line = fmt::format(
        "2026-01-02T03:04:{:02}.123456Z  INFO velmora_lib::commands::ai: job {} polled "
        "url=https://api.example.test/v1/jobs?id={}&token=abc{} saved "
        "/home/u/.local/share/images/{}.png\n",
        i % 60, i, i, i, i);
    out << line;
    written += line.size();
  }
  return folder;
}

// Removed again when the program ends.
struct LogFolder {
  fs::path path = make_log_folder();
  ~LogFolder() { fs::remove_all(path); }
};

void ReadFullWindow(benchmark::State& state) {
  static const LogFolder log_folder;
  const fs::path& folder = log_folder.path;
  DiagnosticLogQueryDto query;
  query.query = "polled";
  query.limit = 250;
  for (auto _ : state) benchmark::DoNotOptimize(read_logs({folder}, query));
}
BENCHMARK(ReadFullWindow)->Unit(benchmark::kMillisecond);

void RedactOneLine(benchmark::State& state) {
  const std::string line =
      "2026-01-02T03:04:05.123456Z  WARN velmora_lib: Authorization: Bearer abc.def "
      "GET /api/items?page=2&size=10#top open C:\\Temp\\a.txt";
  for (auto _ : state) benchmark::DoNotOptimize(redact_log_line(line));
}
BENCHMARK(RedactOneLine);

}  // namespace

BENCHMARK_MAIN();
