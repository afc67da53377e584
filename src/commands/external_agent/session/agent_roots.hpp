#pragma once
// The folders in which agent workspaces live, and the sweep that removes stale ones.
//
// The roots are private to the user: the provisional root sits under $XDG_RUNTIME_DIR when that
// is set, else under "<temp>/velmora-<uid>", and every folder of a root that this code owns is
// created with mode 0700 and checked with lstat (a directory owned by the user, not a link)
// before use. A folder that fails the check is refused, never followed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/limits.hpp"
#include "platform/process/process_tree.hpp"

namespace velmora::agent {

inline constexpr std::string_view kWorkspaceRootRelative = "velmora/external-agents";
inline constexpr std::string_view kDescriptorFolderName = "external-agent-connections";
inline constexpr std::string_view kProvisionalDescriptorFolderName = "connections";

inline constexpr std::string_view kTemporaryWorkspacePrefix = "session-";
inline constexpr std::string_view kCodexWorkspacePrefix = "codex-session-";
// The runtime probe's isolated Codex homes, made under the workspace root so that the sweep
// removes a copy of the credential left behind by a crash.
inline constexpr std::string_view kDiagnosticHomePrefix = "storyboard-codex-diagnostic-";
// A connection's workspace, in the descriptor folder; held in use while its connection lives.
inline constexpr std::string_view kConnectionWorkspacePrefix = "managed-mcp-";

// "$XDG_RUNTIME_DIR/velmora/external-agents" when XDG_RUNTIME_DIR is set to an absolute path,
// else "<temp>/velmora-<uid>/external-agents".
std::filesystem::path provisional_workspace_root();

// Creates the missing parents of `path`, then walks its last `owned` components, creating each
// missing one with mode 0700 and refusing one that is not a directory of this user or that is a
// link. The error is a readable cause (an OS error text or the refusal).
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& path,
                                                       int owned);

// Removes "codex-home/auth.json" inside `folder` (a file, a link or an empty folder), only when
// codex-home is a real folder: through a linked codex-home the removal would reach a credential
// somewhere else. Failures are ignored.
void remove_isolated_credential(const std::filesystem::path& folder);

// Holds `folder` in use for as long as the returned descriptor stays open: a shared lock on the
// folder itself, by which the sweep of every instance knows that a living process works in it.
// The kernel lets the lock go when the descriptor closes, however the process ends. The folder is
// opened as a real folder, never through a link; the error is an errno value, ENOENT also when a
// sweep removed the folder before the lock could be taken.
std::expected<process::UniqueFd, int> hold_folder_in_use(const std::filesystem::path& folder);

// Removes stale workspaces directly under `root`: "session-*" folders at least a day old,
// "storyboard-codex-diagnostic-*" and "managed-mcp-*" folders whatever their age, "codex-session-*" folders at least
// 30 days old, and the credential copy "codex-home/auth.json" of every Codex and diagnostic
// folder whatever its age. A folder that a living process (this one or another instance) holds
// in use is left alone with everything in it. Links, files and other names are left alone; every
// failure is ignored.
void sweep_stale_workspaces(const std::filesystem::path& root);

}  // namespace velmora::agent
