#pragma once
// The setup step and the main-window reveal: the window "main" is created hidden and shown on a
// finished page load of its web view, on every frontend_ready, and by a fallback 3.5 s after setup
// when it is missing or not visible. Nothing records that a reveal has happened.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "shell/core/builder.hpp"

namespace velmora {

class AppHandle;

inline constexpr std::chrono::nanoseconds kRevealFallbackDelay =
    std::chrono::seconds(3) + std::chrono::nanoseconds(500'000'000);

// The shell's setup step: prepares the agent family's state, creates the main window hidden and
// starts the reveal fallback.
std::expected<void, std::string> setup_app(AppHandle& app);

// Shows and focuses the window "main"; every failure is logged as a warning.
void reveal_main_window(AppHandle& app);

// The page-load hook: a finished load of the web view "main" reveals the window.
void on_main_page_load(AppHandle& app, std::string_view webview_label, PageLoadEvent event);

// The detached fallback task body, run once the delay has passed.
void reveal_main_window_fallback(AppHandle& app);

// Command `frontend_ready`.
CommandResult frontend_ready(AppHandle& app);

}  // namespace velmora
