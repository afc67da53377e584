#pragma once
// What the bundle benchmarks share: an application handle with only what export, inspection and
// import use (the folders, the version and a sink for their progress events), and the median of a
// set of timings.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/managed_state.hpp"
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
  Executor& executor() override { std::abort(); }
  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view, const Json&) override {}
  void run_on_main_thread(std::function<void()> task) override { task(); }
  bool is_main_thread() const override { return true; }
  void exit(int) override {}

 private:
  AppContext context_;
  AppState state_;
  AppPaths paths_;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace velmora::bench
