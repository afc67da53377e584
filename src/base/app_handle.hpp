#pragma once
// The application handle that the shell injects into commands and hooks (`app`).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"

namespace velmora {

struct AppContext;
class AppState;
class Executor;

// The per-user folders the shell resolves once at start-up. An empty path means the folder could
// not be resolved; the accessors then fail with "unknown path".
struct AppPaths {
  std::filesystem::path app_data;        // the application data folder
  std::filesystem::path app_local_data;  // the application local data folder
  std::filesystem::path temp;            // the system temporary folder
  std::filesystem::path downloads;       // the user's Downloads folder

  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  std::expected<std::filesystem::path, std::string> download_dir() const;

  // The folders of the running user, from the environment.
  static AppPaths resolve();
};

// The answer to whatever asks for new work once the application has begun to close: a page's
// command, an agent's tool call.
inline constexpr std::string_view kClosingRefusal =
    "the application is closing and takes no new commands";

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppContext& context() const = 0;
  virtual AppState& state() = 0;
  virtual Executor& executor() = 0;
  virtual const AppPaths& paths() const = 0;

  // Sends an event with a JSON payload to every page that listens for it.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Runs a task on the event-loop thread (at once when called there).
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace velmora
