#include "app/reveal.hpp"

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "base/managed_state.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/dreamina/reference_staging.hpp"
#include "commands/image/media/media_store.hpp"
#include "commands/portability/bundle_import.hpp"
#include "commands/portability/import_staging.hpp"
#include "commands/project_state/project_db.hpp"
#include "shell/core/window.hpp"
#include "shell/core/window_host.hpp"

namespace velmora {
namespace {

// The shell core serves its windows beside the application handle it hands out; a handle that
// serves none has no main window.
WindowHost* windows_of(AppHandle& app) {
  return dynamic_cast<WindowHost*>(&app);
}

std::shared_ptr<Window> main_window(AppHandle& app) {
  WindowHost* windows = windows_of(app);
  return windows ? windows->get_window("main") : nullptr;
}

}  // namespace

std::expected<void, std::string> setup_app(AppHandle& app) {
  if (auto prepared = prepare_external_agent_runtime(app.state().get<ExternalAgentState>(), app);
      !prepared) {
    log::warn(kLogTarget,
              "external Agent broker is unavailable; Codex and Claude runtimes are disabled: {}",
              prepared.error());
  }
  // What a stopped run left is removed off the loop: an import's staging folder and the import
  // folder that its project never came to name, the partial files of Dreamina's staging, and last
  // the partial files of the media store.
  const AppPaths* paths = &app.paths();
  ProjectDb* db = &app.state().get<ProjectDb>();
  if (auto swept = app.executor().spawn_blocking([paths, db] {
        sweep_portability_staging(*paths);
        sweep_unnamed_portable_assets(*paths, *db);
        dreamina::sweep_staging_partial_files();
        if (auto dir = paths->app_data_dir()) media::sweep_store_partial_files(*dir);
      });
      !swept)
    log::warn(kLogTarget, "failed to start the staging sweep: {}", swept.error());
  const WindowConfig* config = app.context().find_window("main");
  if (config == nullptr) return std::unexpected("missing main window config");
  WindowHost* windows = windows_of(app);
  if (windows == nullptr) return std::unexpected("the shell serves no windows");
  auto window = windows->create_window(*config);
  if (!window) return std::unexpected(window.error());
  if (auto hidden = (*window)->hide(); !hidden)
    log::warn(kLogTarget, "failed to hide main window on startup: {}", hidden.error());
  // The handle outlives the task: the shell keeps the application alive until the process ends.
  AppHandle* handle = &app;
  app.executor().run_after(kRevealFallbackDelay,
                           [handle] { reveal_main_window_fallback(*handle); });
  return {};
}

void reveal_main_window(AppHandle& app) {
  auto window = main_window(app);
  if (!window) {
    log::warn(kLogTarget, "main window not found while trying to reveal UI");
    return;
  }
  if (auto shown = window->show(); !shown)
    log::warn(kLogTarget, "failed to show main window: {}", shown.error());
  if (auto focused = window->set_focus(); !focused)
    log::warn(kLogTarget, "failed to focus main window: {}", focused.error());
}

void on_main_page_load(AppHandle& app, std::string_view webview_label, PageLoadEvent event) {
  if (webview_label != "main" || event != PageLoadEvent::Finished) return;
  log::info(kLogTarget, "main page loaded, revealing main window");
  reveal_main_window(app);
}

void reveal_main_window_fallback(AppHandle& app) {
  // A window that was closed before it came up is not brought back while the application ends.
  if (app.executor().settling().ending()) return;
  if (auto window = main_window(app)) {
    auto visible = window->is_visible();
    if (visible && *visible) return;
  }
  log::warn(kLogTarget, "frontend_ready timeout after 3500ms, forcing main window reveal");
  reveal_main_window(app);
}

CommandResult frontend_ready(AppHandle& app) {
  log::info(kLogTarget, "frontend_ready received, revealing main window");
  reveal_main_window(app);
  return Json(nullptr);
}

}  // namespace velmora
