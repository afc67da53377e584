#pragma once
// What the bundle benchmarks share: an application handle with only what export, inspection and
// import use (the folders, the version, an executor and a sink for their progress events), a
// project of media files, and the median of a set of timings.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/managed_state.hpp"
#include "commands/project_state/project_record.hpp"
#include "util/json.hpp"

namespace velmora::bench {

class BundleBenchApp : public AppHandle {
 public:
  explicit BundleBenchApp(const std::filesystem::path& data) {
    paths_.app_data = data;
    context_.config.version = "0.1.36";
  }
  const AppContext& context() const override { return context_; }
  AppState& state() override { return state_; }
  Executor& executor() override { return executor_; }
  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view, const Json&) override {}
  void run_on_main_thread(std::function<void()> task) override { task(); }
  bool is_main_thread() const override { return true; }
  void exit(int) override {}

 private:
  AppContext context_;
  AppState state_;
  AppPaths paths_;
  Executor executor_;  // whose blocking pool runs the workers of an asset pass
};

// `count` files of `bytes` random bytes each in `folder` (incompressible, as video is, so that a
// bundle of them is real work), and the record of a project whose video nodes use each of them.
struct MediaProject {
  std::vector<std::filesystem::path> files;
  ProjectRecord record;
};

inline MediaProject write_media_project(const std::filesystem::path& folder, int count,
                                        std::size_t bytes, std::uint64_t seed) {
  MediaProject project;
  std::mt19937_64 random(seed);
  Json nodes = Json::array();
  std::vector<std::uint64_t> block(bytes / 8);
  for (int i = 0; i < count; ++i) {
    for (auto& word : block) word = random();
    project.files.push_back(folder / ("clip-" + std::to_string(i) + ".mp4"));
    std::ofstream(project.files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
    nodes.push_back({{"type", "video"}, {"data", {{"videoUrl", project.files.back().string()}}}});
  }
  project.record = ProjectRecord{"bench",
                                 "Media",
                                 1,
                                 2,
                                 count,
                                 dump_json(nodes),
                                 "[]",
                                 R"({"x":0,"y":0,"zoom":1})",
                                 R"({"past":[],"future":[]})",
                                 std::nullopt};
  return project;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace velmora::bench
