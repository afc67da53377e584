#pragma once
// An application for harnesses whose entry takes one: the packaged context, the application's
// own managed state, an executor of two threads and per-user folders (inside the scratch folder).
// Events are counted and dropped, so a long run keeps no memory of them; there are no windows.
#include <atomic>
#include <filesystem>
#include <memory>

#include "base/app_handle.hpp"

namespace velmora::fuzz {

class FuzzApp : public AppHandle {
 public:
  // The one application of the process, made on first use and ended at its exit.
  static FuzzApp& get();

  const AppContext& context() const override { return *context_; }
  AppState& state() override { return *state_; }
  Executor& executor() override { return *executor_; }
  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view event, const Json& payload) override;
  void run_on_main_thread(std::function<void()> task) override { task(); }
  bool is_main_thread() const override { return false; }
  void exit(int) override {}

  std::size_t events() const { return events_.load(); }

  // Its per-user folders inside `root` (the scratch folder for the one of get()).
  explicit FuzzApp(const std::filesystem::path& root);
  ~FuzzApp() override;

 private:
  std::shared_ptr<const AppContext> context_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Executor> executor_;
  AppPaths paths_;
  std::atomic<std::size_t> events_{0};
};

}  // namespace velmora::fuzz
