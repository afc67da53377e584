// Imports a 1 GiB bundle (sixteen 64 MiB assets of random bytes, as video is) and inspects the same
// bundle alone, in turns, in one run. Inspection reads and hashes every asset; an import that
// reads each asset once (hashing it while it is written out) takes little more than that, while
// one that inspects first and then reads everything again takes about twice as long. The last
// line is the ratio of the medians, import / inspection.
//
//   bench_bundle_import [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle_bench.hpp"
#include "commands/portability/bundle_export.hpp"
#include "commands/portability/bundle_import.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/project_state/project_commands.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 16;
constexpr std::size_t kFileBytes = 64u << 20;

using bench::BundleBenchApp;
using bench::median;
using bench::write_media_project;

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  fs::path root = fs::temp_directory_path() / ("velmora-bench-" + new_uuid_v4());
  fs::create_directories(root / "media");
  auto fail = [&](const char* what, const std::string& error) {
    std::fprintf(stderr, "%s failed: %s\n", what, error.c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
    return 1;
  };

  // The bundle is made once, by an export of a project that uses every file.
  const ProjectRecord record = write_media_project(root / "media", kFiles, kFileBytes, 13).record;

  BundleBenchApp app(root / "data");
  ProjectDb db;
  PortabilityJobs jobs;
  if (auto saved = save_project_record(app.paths(), db, record); !saved)
    return fail("save", saved.error());
  const fs::path bundle = root / "bundle.zip";
  if (auto summary = collect_project_bundle(app, db, jobs, "bench", bundle.string(), "bench");
      !summary)
    return fail("export", summary.error());
  fs::remove_all(root / "media");
  const double bundle_mib = static_cast<double>(fs::file_size(bundle)) / (1 << 20);

  std::vector<double> imported, inspected;
  for (int i = 0; i <= runs; ++i) {
    auto start = Clock::now();
    auto result = import_project_bundle_job(app, db, jobs, bundle.string(), {"new", std::nullopt},
                                            "", "bench");
    double import_ms = since(start);
    if (!result) return fail("import", result.error());
    // What the import wrote is removed outside the timing; the next import starts the same way.
    fs::remove_all(root / "data" / kPortableAssetsFolder);

    start = Clock::now();
    auto inspection = inspect_project_bundle_archive(app, jobs, bundle.string(), "bench");
    double inspect_ms = since(start);
    if (!inspection) return fail("inspection", inspection.error());
    if (i == 0) continue;  // the first round warms the page cache
    imported.push_back(import_ms);
    inspected.push_back(inspect_ms);
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  double im = median(imported), in = median(inspected);
  std::printf("import of a %.0f MiB bundle (%d assets of %zu MiB): median %.1f ms\n", bundle_mib,
              kFiles, kFileBytes >> 20, im);
  std::printf("inspection alone of the same bundle: median %.1f ms\n", in);
  std::printf("bundle import: %.2f x the time of inspection alone (no target set)\n", im / in);
  return 0;
}
