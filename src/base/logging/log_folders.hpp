#pragma once
// The folders the log may live in, in order of preference. The writer takes the first one it can
// create and write in; the log reader takes the same one from the same list.
#include <filesystem>
#include <optional>
#include <vector>

namespace velmora::log {

// 1. $XDG_STATE_HOME (else ~/.local/state) / "velmora/logs", when the per-user data and state
//    folders can both be resolved.
// 2. <temp> / "velmora-<uid>/logs": a folder of this user inside the shared temporary folder.
std::vector<std::filesystem::path> log_directory_candidates();

// The first candidate that exists as a folder or can be created with its missing parents (new
// folders get mode 0700) and in which this process may create files, or nothing: a folder that
// exists but cannot be written (another user's, a read-only mount) is passed over like one that
// cannot be created. A candidate below the shared temporary folder is used only when its per-user
// folder is a real folder (not a link) owned by this user. Errors are dropped.
std::optional<std::filesystem::path> resolve_log_directory(
    const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> resolve_log_directory();

// The first candidate that resolve_log_directory would take as things stand, without creating or
// changing anything: the folder the log is written in, for the log reader. Nothing when no
// candidate could take a log file.
std::optional<std::filesystem::path> find_log_directory(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace velmora::log
