#pragma once
// Session workspaces: the folder an agent runs in. Claude Code gets a temporary "session-XXXXXX"
// folder that goes with the session; Codex gets a persistent "codex-session-<32 hex>" folder that
// holds its conversation (".provider-thread-id") and its isolated Codex home ("codex-home"), into
// which only a copy of the user's auth.json is placed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/runtime.hpp"
#include "platform/process/process_tree.hpp"

namespace velmora::agent {

inline constexpr std::string_view kThreadIdFileName = ".provider-thread-id";
inline constexpr std::string_view kIsolatedCodexHomeName = "codex-home";
inline constexpr std::string_view kCodexAuthFileName = "auth.json";

class SessionWorkspace {
 public:
  enum class Kind { Temporary, Persistent };

  // `hold` (hold_folder_in_use) keeps the folder from the sweep of other instances while the
  // session lives; it is let go after a temporary folder is deleted.
  SessionWorkspace(Kind kind, std::filesystem::path path, process::UniqueFd hold = {})
      : kind_(kind), path_(std::move(path)), hold_(std::move(hold)) {}
  SessionWorkspace(SessionWorkspace&& other) noexcept;
  SessionWorkspace& operator=(SessionWorkspace&& other) noexcept;
  SessionWorkspace(const SessionWorkspace&) = delete;
  SessionWorkspace& operator=(const SessionWorkspace&) = delete;
  // A temporary workspace is deleted with all its content; a persistent one stays.
  ~SessionWorkspace();

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void release();
  Kind kind_;
  std::filesystem::path path_;
  process::UniqueFd hold_;
};

// Creates a new private folder "<prefix>XXXXXX" (six random letters or digits, mode 0700) in
// `root`; the OS error text on failure.
std::expected<std::filesystem::path, std::string> make_temporary_folder(
    const std::filesystem::path& root, std::string_view prefix);

// A folder made by make_held_temporary_folder and the hold that keeps it in use.
struct HeldTemporaryFolder {
  std::filesystem::path path;
  process::UniqueFd hold;
};

// A new temporary folder as make_temporary_folder makes it, held in use (hold_folder_in_use) so
// that the sweep of another instance leaves it alone; the OS error text on failure.
std::expected<HeldTemporaryFolder, std::string> make_held_temporary_folder(
    const std::filesystem::path& root, std::string_view prefix);

// A new temporary workspace for Claude Code; for Codex a new persistent workspace, or with a
// resume id (already validated) the existing one whose thread file holds exactly that id. Each is
// held in use for as long as the workspace lives, and a Codex folder's modification time is set to
// now, so a conversation in use is not swept as stale.
std::expected<SessionWorkspace, ExternalAgentError> prepare_session_workspace(
    const std::filesystem::path& root, ExternalAgentRuntime runtime,
    const std::optional<std::string>& resume_id);

// Writes ".provider-thread-id" with exactly the thread id.
std::expected<void, ExternalAgentError> persist_provider_thread_id(
    const std::filesystem::path& workspace, std::string_view thread_id);

// $CODEX_HOME when set and not empty, else ".codex" in the user's home folder; none without
// either.
std::optional<std::filesystem::path> resolve_user_codex_home();

// "<folder>/codex-home" as a real folder (created when missing).
std::expected<std::filesystem::path, ExternalAgentError> prepare_isolated_codex_home(
    const std::filesystem::path& folder);

// Copies the user's auth.json (a regular file, not a link) into the isolated home. Whatever is
// at the destination is removed first without following links; the copy is created new, never
// through a link, with mode 0600.
std::expected<void, ExternalAgentError> copy_codex_auth(const std::filesystem::path& user_home,
                                                        const std::filesystem::path& isolated_home);

// Whether a failure of copy_codex_auth says only that the user's Codex home holds no auth.json (the
// user has not signed in), rather than that a credential there could not be copied.
bool is_missing_codex_credential(const ExternalAgentError& error);

// The isolated Codex home of a persistent workspace, holding a fresh copy of the credential.
std::expected<std::filesystem::path, ExternalAgentError> isolate_codex_auth(
    const std::filesystem::path& workspace);

// The agent environment without the broker, plus CODEX_HOME.
void set_codex_home_env(process::ChildCommand& command, const std::filesystem::path& codex_home);

}  // namespace velmora::agent
