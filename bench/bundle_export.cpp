// Exports a project with 200 MiB of media (eight 25 MiB files of random bytes, as video is) into a
// bundle, timed against `sha256sum` plus `cp` of the same files in the same run: the export reads
// every file twice (hash, then copy into the archive) and flushes the archive to disk, as the two
// tools together with a `sync` of the copies do. Target: the
// export takes at most 1.43 times their time (at least 0.7 of their speed). The last line is the
// ratio of the medians.
//
//   bench_bundle_export [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle_bench.hpp"
#include "commands/portability/bundle_export.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/project_state/project_commands.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 8;
constexpr std::size_t kFileBytes = 25u << 20;
constexpr double kTarget = 1.43;

using bench::BundleBenchApp;
using bench::median;
using bench::write_media_project;

// Runs a command line through the shell and waits for it; the child is ours and ends here.
void run(const std::string& command) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path root = fs::temp_directory_path() / ("velmora-bench-" + new_uuid_v4());
  fs::create_directories(root / "media");
  fs::create_directories(root / "copies");

  const auto [files, record] = write_media_project(root / "media", kFiles, kFileBytes, 11);

  BundleBenchApp app(root / "data");
  ProjectDb db;
  PortabilityJobs jobs;
  if (auto saved = save_project_record(app.paths(), db, record); !saved) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
    return 1;
  }

  std::string tools = "sha256sum";
  for (const auto& f : files) tools += " " + quoted(f);
  tools += " >/dev/null && cp";
  for (const auto& f : files) tools += " " + quoted(f);
  tools += " " + quoted(root / "copies");
  // The export flushes its archive before it answers; the copies are flushed too (sync given
  // files flushes each of them, as fsync does).
  tools += " && sync";
  for (const auto& f : files) tools += " " + quoted(root / "copies" / f.filename());

  std::vector<double> exported, baseline;
  const fs::path bundle = root / "out" / "bundle.zip";
  for (int i = 0; i <= runs; ++i) {
    auto start = Clock::now();
    auto summary = collect_project_bundle(app, db, jobs, "bench", bundle.string(), "bench");
    double export_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!summary) {
      std::fprintf(stderr, "export failed: %s\n", summary.error().c_str());
      return 1;
    }
    start = Clock::now();
    run(tools);
    double tools_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i == 0) continue;  // the first round warms the page cache
    exported.push_back(export_ms);
    baseline.push_back(tools_ms);
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  double e = median(exported), b = median(baseline);
  std::printf("export of %d MiB in %d files: median %.1f ms\n", kFiles * 25, kFiles, e);
  std::printf("sha256sum + cp + sync of the same files: median %.1f ms\n", b);
  std::printf("bundle export: %.2f x the time of sha256sum + cp + sync (target at most %.2f)\n",
              e / b, kTarget);
  return 0;
}
