/*
 * Checks how agent state and session workspaces live on disk, on real folders in a temporary
 * directory. The first part ages folders, runs the sweep and looks at what is left, with folders
 * in use held back from it. The next part follows the workspace and descriptor roots from the
 * provisional place to the final one, along with the start of the broker. The rest covers making
 * and finding workspaces, copying the Codex credential, and the session record with its registry.
 * Small helpers write files, set ages and inspect paths without following a final link, which many
 * of the checks rely on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/app_handle.hpp"
#include "commands/external_agent/agent_state/availability.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/session/agent_roots.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"
#include "util/regex.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kHex32 = "0123456789abcdef0123456789abcdef";

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Sets a folder's (or a link's own) modification time to `age` ago.
void age(const fs::path& path, std::chrono::seconds age) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // A negative age moves the time into the future, which the "session-future" folder uses.
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // Without the no-follow flag, ageing "session-lnk" would change the folder it points at and
  // leave the link itself looking new.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}
// The struct starts zeroed, so a missing path gives mode 0 and fails a check for 0700 or 0600
// instead of comparing leftover bytes.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}
// Uses lstat, so a link counts as present even when its target is missing. With fs::exists a
// dangling link would look like nothing at all.
bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

// Sets up one folder for each naming and age rule, runs a single sweep and compares what is left
// with a table. Targets outside the root show whether a link was followed.
TEST(AgentSweep, RemovesStaleWorkspacesAndCredentialCopies) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere / "session-target");
  fs::create_directories(elsewhere / "linked-home");
  write(elsewhere / "linked-home" / "auth.json", "user credential");

  const std::string codex = std::string(kCodexWorkspacePrefix) + std::string(kHex32);
  const std::string codex_old = "codex-session-ffffffffffffffffffffffffffffffff";
  const std::string codex_linked_home = "codex-session-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  // Besides proper names there are near misses: "session-" has an empty suffix and is still swept,
  // while "codex-session" lacks the closing dash and is left alone however old it is.
  for (auto name : {"session-a1B2c3", "session-x", "session-", "codex-session", "session-future",
                    "storyboard-codex-diagnostic-Ab12Cd", "other-old"})
    fs::create_directories(root / name);
  fs::create_directories(root / codex / "codex-home");
  write(root / codex / "codex-home" / "auth.json", "copy");
  write(root / codex / ".provider-thread-id", "thr_1");
  fs::create_directories(root / codex_old);
  fs::create_directories(root / codex_linked_home);
  fs::create_symlink(elsewhere / "linked-home", root / codex_linked_home / "codex-home");
  fs::create_directories(root / "storyboard-codex-diagnostic-Ab12Cd" / "codex-home");
  write(root / "storyboard-codex-diagnostic-Ab12Cd" / "codex-home" / "auth.json", "copy");
  write(root / "session-old", "a plain file");
  fs::create_directory_symlink(elsewhere / "session-target", root / "session-lnk");

  // Ages are set after all the content is in place, because creating an entry inside a folder
  // renews that folder's modification time.
  age(root / "session-a1B2c3", 2 * kDay);
  age(root / "session-x", kHour);
  age(root / "session-", 2 * kDay);
  age(root / "codex-session", 60 * kDay);
  age(root / "other-old", 60 * kDay);
  age(root / codex, 10 * kDay);
  age(root / codex_old, 31 * kDay);
  // The folder itself is young, so the credential behind its linked codex-home could only be lost
  // by following the link.
  age(root / codex_linked_home, kHour);
  age(root / "storyboard-codex-diagnostic-Ab12Cd", kHour);
  age(root / "session-old", 60 * kDay);
  age(root / "session-lnk", 60 * kDay);
  age(elsewhere / "session-target", 60 * kDay);
  age(root / "session-future", -kDay);

  sweep_stale_workspaces(root);

  struct Case {
    std::string path;
    bool kept;
  };
  // Age limits differ by name: the two-day "session-a1B2c3" goes while the one-hour "session-x"
  // stays, and a Codex workspace stays at 10 days but goes at 31. The 10-day one keeps its folder
  // and thread id and loses just the credential copy. A plain file or a link with a matching name
  // is not touched.
  const std::vector<Case> cases = {
      {"session-a1B2c3", false},
      {"session-x", true},
      {"session-", false},
      {"codex-session", true},
      {"other-old", true},
      {"session-future", true},
      {codex, true},
      {codex + "/.provider-thread-id", true},
      {codex + "/codex-home", true},
      {codex + "/codex-home/auth.json", false},
      {codex_old, false},
      // A probe's home outlives its probe only through a crash: it goes whatever its age.
      {"storyboard-codex-diagnostic-Ab12Cd", false},
      {"session-old", true},
      {"session-lnk", true},
  };
  for (const auto& c : cases) EXPECT_EQ(present(root / c.path), c.kept) << c.path;
  EXPECT_EQ(read(root / "session-old"), "a plain file");
  EXPECT_TRUE(fs::is_directory(elsewhere / "session-target"));
  // A linked codex-home is not followed: the credential it points at stays.
  EXPECT_EQ(read(elsewhere / "linked-home" / "auth.json"), "user credential");
  // A root that cannot be listed is simply skipped.
  sweep_stale_workspaces(dir.path() / "missing");
}

// What a session or a probe of a living process holds, stale as it looks, another instance's
// sweep leaves alone; once let go (as when that process ends, however it ends) it goes as usual.
TEST(AgentSweep, LeavesFoldersInUseAlone) {
  TempDir dir;
  const fs::path root = dir.path() / "velmora" / "external-agents";
  auto codex = prepare_session_workspace(root, ExternalAgentRuntime::Codex, std::nullopt);
  auto claude = prepare_session_workspace(root, ExternalAgentRuntime::Claude, std::nullopt);
  auto probe = make_held_temporary_folder(root, kDiagnosticHomePrefix);
  auto connection = make_held_temporary_folder(root, kConnectionWorkspacePrefix);
  ASSERT_TRUE(codex && claude && probe && connection);
  // The optional lets the test end this session's hold at a chosen moment with a reset.
  std::optional<SessionWorkspace> codex_session(std::move(*codex));
  const fs::path codex_copy = *prepare_isolated_codex_home(codex_session->path()) / "auth.json";
  const fs::path probe_copy = *prepare_isolated_codex_home(probe->path) / "auth.json";
  write(codex_copy, "copy");
  write(probe_copy, "copy");
  // The paths are copied now, because after the resets below the objects can no longer be asked
  // for them.
  const std::vector<fs::path> folders = {codex_session->path(), claude->path(), probe->path,
                                         connection->path};
  // Each age is one at which the sweep would act on a folder nobody holds: the Codex one would
  // lose its credential copy, and the other three would be removed.
  age(folders[0], 10 * kDay);
  age(folders[1], 2 * kDay);
  age(folders[2], kHour);
  age(folders[3], kHour);

  sweep_stale_workspaces(root);
  for (const auto& folder : folders) EXPECT_TRUE(present(folder)) << folder;
  EXPECT_EQ(read(codex_copy), "copy");
  EXPECT_EQ(read(probe_copy), "copy");

  // The Codex session ends without its close, the probe without its own removal, and the
  // connection with an end that did not release it: young as they are, the probe's and the
  // connection's go.
  codex_session.reset();
  probe->hold.reset();
  connection->hold.reset();
  sweep_stale_workspaces(root);
  // The Codex folder is not old enough to be removed, so once it is free it loses the credential
  // copy and nothing else.
  EXPECT_TRUE(present(folders[0]));
  EXPECT_FALSE(present(codex_copy));
  EXPECT_TRUE(present(folders[1]));  // its session still runs
  EXPECT_FALSE(present(folders[2]));
  EXPECT_FALSE(present(folders[3]));

  // Only a real folder is held: never one through a link, nor one that is not there.
  fs::create_directory_symlink(claude->path(), root / "session-lnk");
  EXPECT_FALSE(hold_folder_in_use(root / "session-lnk"));
  // The error is a plain errno value, so a folder that is missing can be told apart from other
  // failures.
  EXPECT_EQ(hold_folder_in_use(root / "session-gone").error(), ENOENT);
}

// Covers where the provisional root lies, the mode it is created with, and what happens when a
// parent folder cannot be accepted: the state is still built, keeps an error text and has its
// listener bound.
TEST(AgentRoots, ProvisionalRootIsPrivateToTheUser) {
  TempDir dir;
  {
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(provisional_workspace_root(), dir.path() / "velmora" / "external-agents");
    // Without the runtime directory the root falls back to the temporary one, where the user's id
    // becomes part of the folder name.
    env.set("XDG_RUNTIME_DIR", std::nullopt).set("TMPDIR", dir.path().string());
    EXPECT_EQ(provisional_workspace_root(),
              dir.path() / ("velmora-" + std::to_string(::geteuid())) / "external-agents");
  }
  // Created 0700, both the root and the user folder above it.
  const fs::path fresh = dir.path() / "a" / "velmora-1" / "external-agents";
  // The 2 counts folder levels from the bottom, so both the root and its parent have to pass,
  // while "a" above them is made but not held to that rule.
  ASSERT_TRUE(ensure_private_folder(fresh, 2));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
  EXPECT_TRUE(ensure_private_folder(fresh, 2));  // an existing private root is fine

  // Refused: a link, a file, a folder of another user (only root can make one here).
  fs::create_directories(dir.path() / "target" / "external-agents");
  fs::create_directories(dir.path() / "target" / "external-agents" / "session-old");
  // This old folder is bait: a sweep that went through the link would remove it, and the check at
  // the end would notice.
  age(dir.path() / "target" / "external-agents" / "session-old", 60 * kDay);
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "linked");
  write(dir.path() / "file", "");
  std::vector<fs::path> refused = {dir.path() / "linked" / "external-agents",
                                   dir.path() / "file" / "external-agents"};
  // Giving a folder to another owner needs root, so this case joins the list only when the tests
  // run as root.
  if (::geteuid() == 0) {
    fs::create_directories(dir.path() / "foreign");
    ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), 65534, 65534), 0);
    refused.push_back(dir.path() / "foreign" / "external-agents");
  }
  for (const auto& root : refused) {
    EXPECT_FALSE(ensure_private_folder(root, 2)) << root;
    // A refused root does not stop the state from being made. The failure is kept as text, so the
    // caller can go on and report it later.
    auto state = new_external_agent_state(root);
    ASSERT_TRUE(state->startup_error()) << root;
    EXPECT_TRUE(
        state->startup_error()->starts_with("failed to prepare external Agent workspaces: "))
        << *state->startup_error();
    // The listener is bound all the same.
    ASSERT_TRUE(state->broker_address());
    EXPECT_EQ(state->broker_address()->ip, "127.0.0.1");
    EXPECT_GT(state->broker_address()->port, 0);
  }
  // The refused linked root was not swept through the link.
  EXPECT_TRUE(present(dir.path() / "target" / "external-agents" / "session-old"));
  // When the tests do not run as root this folder was never made, and the check then holds by
  // itself.
  EXPECT_FALSE(present(dir.path() / "foreign" / "external-agents"));
}

// Walks one state through its whole start: built on the provisional root, then given paths that
// are missing, partly there, blocked by a link and finally good, and at the end started as a
// broker. The steps build on each other, so their order matters.
TEST(AgentState, StartThenSetupMovesTheRoots) {
  TempDir dir;
  const fs::path provisional = dir.path() / "tmp" / "velmora-1" / "external-agents";
  fs::create_directories(provisional / "session-stale");
  age(provisional / "session-stale", 2 * kDay);
  auto state = new_external_agent_state(provisional);
  EXPECT_FALSE(state->startup_error());
  EXPECT_FALSE(present(provisional / "session-stale"));
  EXPECT_FALSE(present(provisional / "connections"));  // not made at start
  EXPECT_EQ(*state->workspace_root.with([](fs::path& p) { return p; }), provisional);
  EXPECT_EQ(*state->descriptor_root.with([](fs::path& p) { return p; }),
            provisional / "connections");
  EXPECT_FALSE(state->broker_running);
  EXPECT_TRUE(*state->broker_listener.with([](auto& l) { return l.has_value(); }));

  // Reads both roots afresh on each call, so that every step below can compare the pair as it
  // stands at that moment.
  auto roots = [&] {
    return std::pair(*state->workspace_root.with([](fs::path& p) { return p; }),
                     *state->descriptor_root.with([](fs::path& p) { return p; }));
  };
  // Without a local data folder both roots stay provisional; without a data folder the
  // workspace root moves and the descriptor root stays.
  AppPaths none;
  EXPECT_EQ(prepare_external_agent_roots(*state, none).error(),
            "failed to resolve external Agent cache directory: unknown path");
  EXPECT_EQ(roots(), std::pair(provisional, provisional / "connections"));
  AppPaths local_only;
  local_only.app_local_data = dir.path() / "local";
  fs::create_directories(local_only.app_local_data / "velmora" / "external-agents" / "session-old");
  age(local_only.app_local_data / "velmora" / "external-agents" / "session-old", 2 * kDay);
  // The call fails, yet the workspace root has already moved and been swept: the two roots are
  // handled one after the other, and the first is not rolled back when the second fails.
  EXPECT_EQ(prepare_external_agent_roots(*state, local_only).error(),
            "failed to resolve Canvas MCP descriptor directory: unknown path");
  const fs::path final_root = local_only.app_local_data / "velmora" / "external-agents";
  EXPECT_EQ(roots(), std::pair(final_root, provisional / "connections"));
  EXPECT_FALSE(present(final_root / "session-old"));  // swept

  AppPaths full = local_only;
  full.app_data = dir.path() / "data";
  fs::create_directories(full.app_data);
  // A link where the descriptor folder should be is refused, even though it points at an existing
  // folder of the same user.
  fs::create_directory_symlink(dir.path(), full.app_data / "external-agent-connections");
  EXPECT_TRUE(prepare_external_agent_roots(*state, full)
                  .error()
                  .starts_with("failed to prepare Canvas MCP descriptors: "));
  // This removes the link and not its target, so the next call finds the name free and creates a
  // real folder with mode 0700.
  fs::remove(full.app_data / "external-agent-connections");
  ASSERT_TRUE(prepare_external_agent_roots(*state, full));
  EXPECT_EQ(roots(), std::pair(final_root, full.app_data / "external-agent-connections"));
  EXPECT_EQ(mode_of(full.app_data / "external-agent-connections"), 0700u);

  // The start takes the listener out and runs the accept loop; a second start is refused.
  auto app = test::TestApp::create();
  // A good setup is not enough: until the start has run, the check gives an error that may be
  // retried.
  EXPECT_EQ(require_running_broker(*state).error().message, "Canvas MCP broker is not running.");
  EXPECT_TRUE(require_running_broker(*state).error().retryable);
  ASSERT_TRUE(start_external_agent_broker(state, *app));
  EXPECT_TRUE(state->broker_running);
  // The slot is empty after the start because the listener has been taken out of it, so it could
  // not serve a second start.
  EXPECT_FALSE(*state->broker_listener.with([](auto& l) { return l.has_value(); }));
  EXPECT_TRUE(require_running_broker(*state));
  EXPECT_EQ(start_external_agent_broker(state, *app).error(),
            "external Agent broker is already running");
}

// A broken workspace root and a missing listener are separate failures. The kept startup error is
// what callers get for the first, and the start repeats it when the second comes on top.
TEST(AgentState, WorkspaceFailureIsKeptWhileTheListenerBinds) {
  TempDir dir;
  write(dir.path() / "file", "");
  auto state = new_external_agent_state(dir.path() / "file" / "x" / "external-agents");
  ASSERT_TRUE(state->startup_error());
  EXPECT_EQ(require_running_broker(*state).error().code, AgentErrorCode::RuntimeUnavailable);
  EXPECT_TRUE(require_running_broker(*state).error().message.starts_with(
      "failed to prepare external Agent workspaces: "));
  // With no listener, the start answers the kept error.
  state->broker_listener.with([](auto& l) { l.reset(); });
  auto app = test::TestApp::create();
  EXPECT_EQ(start_external_agent_broker(state, *app).error(), *state->startup_error());
  // The flag is set by hand, with the listener still gone and the error still kept, to show that
  // "already running" is answered before either of those.
  state->broker_running = true;
  EXPECT_EQ(start_external_agent_broker(state, *app).error(),
            "external Agent broker is already running");
}

// A temporary workspace is tied to its owner: the folder goes when the owning object goes, and
// moving the object passes that duty on.
TEST(SessionWorkspaces, ClaudeWorkspacesAreTemporaryAndPrivate) {
  TempDir dir;
  const fs::path root = dir.path() / "velmora" / "external-agents";
  auto made_a = prepare_session_workspace(root, ExternalAgentRuntime::Claude, std::nullopt);
  // A thread id to resume has no effect for Claude, which gets a new folder where Codex would have
  // searched for an old one.
  auto made_b = prepare_session_workspace(root, ExternalAgentRuntime::Claude, "ignored");
  ASSERT_TRUE(made_a && made_b);
  std::optional<SessionWorkspace> a(std::move(*made_a)), b(std::move(*made_b));
  EXPECT_NE(a->path(), b->path());
  regex::Pattern name(R"(^session-[A-Za-z0-9]{6}$)");
  for (const auto* w : {&*a, &*b}) {
    EXPECT_TRUE(name.match_whole(w->path().filename().string())) << w->path();
    EXPECT_EQ(w->kind(), SessionWorkspace::Kind::Temporary);
    EXPECT_EQ(mode_of(w->path()), 0700u);
  }
  EXPECT_EQ(mode_of(root), 0700u);
  const fs::path pa = a->path(), pb = b->path();
  // The folder is not empty when its owner ends, so the removal has to take the content along.
  write(pa / "staged.png", "x");
  a.reset();
  SessionWorkspace moved = std::move(*b);
  // Destroys an object that has been moved from; if it still felt responsible, the folder of the
  // new owner would disappear here.
  b.reset();
  EXPECT_FALSE(present(pa));
  EXPECT_TRUE(present(pb));  // a move keeps the folder with the new owner
  { SessionWorkspace gone = std::move(moved); }
  EXPECT_FALSE(present(pb));
}

// Codex folders outlive their session and are found again through the thread id stored inside. The
// test makes one, surrounds it with decoys, and checks which ids lead to a folder.
TEST(SessionWorkspaces, CodexWorkspacesAreFoundAgainByThread) {
  TempDir dir;
  const fs::path root = dir.path() / "velmora" / "external-agents";
  const std::string expired =
      "The isolated Codex thread history is unavailable or has expired. Start a new conversation.";
  // No Codex folder yet.
  auto none = prepare_session_workspace(root, ExternalAgentRuntime::Codex, "thr_1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, AgentErrorCode::SessionNotFound);
  EXPECT_EQ(none.error().message, expired);
  EXPECT_FALSE(none.error().retryable);

  fs::path held;
  {
    auto fresh = prepare_session_workspace(root, ExternalAgentRuntime::Codex, std::nullopt);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->kind(), SessionWorkspace::Kind::Persistent);
    EXPECT_TRUE(regex::Pattern(R"(^codex-session-[0-9a-f]{32}$)")
                    .match_whole(fresh->path().filename().string()));
    EXPECT_FALSE(present(fresh->path() / ".provider-thread-id"));
    held = fresh->path();
    // The id is stored with a line break and later asked for without it, so the lookup has to
    // ignore trailing white space.
    ASSERT_TRUE(persist_provider_thread_id(held, "thr_1\n"));
  }
  EXPECT_TRUE(present(held));  // a persistent workspace stays after its session
  EXPECT_EQ(read(held / ".provider-thread-id"), "thr_1\n");

  // Decoys that must never match: too large, a link to a right file, a folder link.
  auto decoy = [&](std::string suffix) {
    fs::path p = root / ("codex-session-" + suffix);
    fs::create_directories(p);
    return p;
  };
  // The file has 5 + 508 = 513 bytes, one more than is read as an id, so "thr_2" is not found
  // although it would match after trimming.
  write(decoy("00000000000000000000000000000001") / ".provider-thread-id",
        "thr_2" + std::string(508, ' '));
  write(dir.path() / "right-id", "thr_3");
  // The file behind the link holds a right id, so the lookup of "thr_3" fails because of the link
  // and not because of the content.
  fs::create_symlink(dir.path() / "right-id",
                     decoy("00000000000000000000000000000002") / ".provider-thread-id");
  fs::create_directories(dir.path() / "linked-folder");
  write(dir.path() / "linked-folder" / ".provider-thread-id", "thr_4");
  fs::create_directory_symlink(dir.path() / "linked-folder",
                               root / "codex-session-00000000000000000000000000000003");
  // With 5 + 507 = 512 bytes this one is just within the limit, so "thr_5" is found once the
  // spaces are cut off.
  write(decoy("00000000000000000000000000000004") / ".provider-thread-id",
        "thr_5" + std::string(507, ' '));

  // At 20 days the folder is still inside the 30 days, and old enough that the check for a recent
  // change below cannot pass by accident.
  age(held, 20 * kDay);
  struct Case {
    std::string resume;
    bool found;
  };
  // The row with "THR_1" shows that ids are compared with case; the others pair up with the
  // folders made above.
  for (const Case& c : std::vector<Case>{{"thr_1", true},
                                         {"THR_1", false},
                                         {"thr_2", false},
                                         {"thr_3", false},
                                         {"thr_4", false},
                                         {"thr_5", true}}) {
    auto found = prepare_session_workspace(root, ExternalAgentRuntime::Codex, c.resume);
    ASSERT_EQ(bool(found), c.found) << c.resume;
    if (!found) {
      EXPECT_EQ(found.error().message, expired);
    }
  }
  auto again = prepare_session_workspace(root, ExternalAgentRuntime::Codex, "thr_1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path(), held);
  // A resumed conversation counts as changed now, so the sweep keeps it for another 30 days.
  auto changed = fs::last_write_time(held);
  EXPECT_LT(fs::file_time_type::clock::now() - changed, std::chrono::minutes(5));

  // A root that is a file cannot be prepared.
  write(dir.path() / "plain", "");
  // The parent of the wanted root is a plain file, so no folder can be created under it and the
  // failure comes back as a process error that may be retried.
  auto bad = prepare_session_workspace(dir.path() / "plain" / "external-agents",
                                       ExternalAgentRuntime::Codex, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, AgentErrorCode::ProcessError);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to prepare session workspace: "));
  EXPECT_TRUE(bad.error().retryable);
}

// Covers both ends of the copy. The destination must end up as a new private file whatever was
// there before, and the source must be a real file and not a link or a folder.
TEST(IsolatedCodexHome, CopiesOnlyAPlainCredentialFileSafely) {
  TempDir dir;
  const fs::path user = dir.path() / "user-codex";
  fs::create_directories(user);
  write(user / "auth.json", R"({"token":"t"})");
  const fs::path workspace = dir.path() / "codex-session-x";
  fs::create_directories(workspace);

  auto home = prepare_isolated_codex_home(workspace);
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, workspace / "codex-home");
  // A planted dangling link at the destination is replaced, not written through.
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  fs::create_symlink(elsewhere, *home / "auth.json");
  ASSERT_TRUE(copy_codex_auth(user, *home));
  // Writing through the planted link would have created its target, so the absence of that file is
  // the proof.
  EXPECT_FALSE(present(elsewhere));
  EXPECT_FALSE(fs::is_symlink(*home / "auth.json"));
  EXPECT_EQ(read(*home / "auth.json"), R"({"token":"t"})");
  // The copy is readable and writable for the owner alone, whatever mode the source has.
  EXPECT_EQ(mode_of(*home / "auth.json"), 0600u);
  // A second copy replaces the first.
  write(user / "auth.json", "v2");
  ASSERT_TRUE(copy_codex_auth(user, *home));
  EXPECT_EQ(read(*home / "auth.json"), "v2");
  EXPECT_EQ(read(user / "auth.json"), "v2");  // the user's own file is untouched

  // The user's auth.json as a link, a folder, or missing.
  const std::string not_regular =
      "Codex auth.json must be a regular non-symlink file before it can be isolated.";
  const std::string missing =
      "Codex authentication is not available as an isolated auth.json credential store.";
  const fs::path linked = dir.path() / "linked-user";
  fs::create_directories(linked);
  fs::create_symlink(user / "auth.json", linked / "auth.json");
  const fs::path folder = dir.path() / "folder-user";
  fs::create_directories(folder / "auth.json");
  struct Case {
    fs::path user_home;
    std::string message;
  };
  // A link and a folder give the same message, although the link leads to a good file. A missing
  // source has its own text, and all three may be retried.
  for (const auto& c : std::vector<Case>{
           {linked, not_regular}, {folder, not_regular}, {dir.path() / "nowhere", missing}}) {
    auto failed = copy_codex_auth(c.user_home, *home);
    ASSERT_FALSE(failed) << c.user_home;
    EXPECT_EQ(failed.error().code, AgentErrorCode::RuntimeUnavailable);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_TRUE(failed.error().retryable);
  }
  // Checks that the old copy survives: a refused source must not first delete or empty the
  // destination.
  EXPECT_EQ(read(*home / "auth.json"), "v2");  // nothing copied by a refused source

  // A codex-home that is a file or a link is refused.
  for (auto kind : {"file", "link"}) {
    fs::path ws = dir.path() / (std::string("ws-") + kind);
    fs::create_directories(ws);
    // The loop variable is a char pointer, so it is wrapped in a string_view to compare the text
    // and not the address.
    if (std::string_view(kind) == "file")
      write(ws / "codex-home", "");
    else
      fs::create_directory_symlink(user, ws / "codex-home");
    auto refused = prepare_isolated_codex_home(ws);
    ASSERT_FALSE(refused) << kind;
    EXPECT_EQ(refused.error().code, AgentErrorCode::PermissionDenied);
    EXPECT_EQ(refused.error().message, "The isolated Codex home path is not a regular directory.");
    EXPECT_FALSE(refused.error().retryable);
  }
}

// Follows the user's home from the environment into the copy and then into the child's variables.
TEST(IsolatedCodexHome, UserHomeFromTheEnvironment) {
  TempDir dir;
  ScopedEnv env;
  // These variables are cleared so that values from the machine running the test cannot take part
  // in finding the home.
  for (auto name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA"}) env.set(name, std::nullopt);
  // An empty CODEX_HOME counts as not set, so the answer falls back to the .codex folder under
  // HOME.
  env.set("HOME", dir.path().string()).set("CODEX_HOME", "");
  EXPECT_EQ(resolve_user_codex_home(), dir.path() / ".codex");
  env.set("CODEX_HOME", (dir.path() / "custom").string());
  EXPECT_EQ(resolve_user_codex_home(), dir.path() / "custom");

  fs::create_directories(dir.path() / "custom");
  write(dir.path() / "custom" / "auth.json", "cred");
  fs::create_directories(dir.path() / "ws");
  auto home = isolate_codex_auth(dir.path() / "ws");
  ASSERT_TRUE(home);
  EXPECT_EQ(read(*home / "auth.json"), "cred");

  process::ChildCommand command;
  set_codex_home_env(command, *home);
  ASSERT_TRUE(command.env("CODEX_HOME") && command.env("TERM"));
  EXPECT_EQ(*command.env("CODEX_HOME"), home->string());
  EXPECT_EQ(*command.env("TERM"), "dumb");
  // Looking up a variable gives a pointer, which is null when the command does not have it.
  // Setting the Codex home must not bring the token along.
  EXPECT_EQ(command.env("STORYBOARD_EXTERNAL_AGENT_TOKEN"), nullptr);

  // With neither variable there is nothing to derive a home from, so the result is empty and the
  // isolation reports that it could not resolve one.
  env.set("CODEX_HOME", std::nullopt).set("HOME", std::nullopt);
  EXPECT_FALSE(resolve_user_codex_home());
  auto unresolved = isolate_codex_auth(dir.path() / "ws");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().code, AgentErrorCode::RuntimeUnavailable);
  EXPECT_EQ(unresolved.error().message, "Codex authentication home could not be resolved safely.");
}

ExternalAgentToolDefinition tool(std::string name) {
  return ExternalAgentToolDefinition{std::move(name), "d", Json::object(), true};
}

// Compares a managed session with one made for a connection, then takes the managed one through
// its life: capability checks, activity, counted calls and the close.
TEST(SessionRecord, CreationCapabilityAndActivity) {
  asio::io_context io;
  TempDir dir;
  ExternalAgentSessionInit managed;
  managed.runtime = ExternalAgentRuntime::Claude;
  managed.tools = {tool("canvas.read"), tool("canvas.update")};
  managed.workspace =
      *prepare_session_workspace(dir.path() / "v" / "external-agents", managed.runtime, {});
  auto a = new_external_agent_session(std::move(managed), "127.0.0.1:4000", io.get_executor());
  ExternalAgentSessionInit connection;
  connection.is_connection = true;
  auto b = new_external_agent_session(std::move(connection), "127.0.0.1:4000", io.get_executor());

  regex::Pattern uuid(R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  EXPECT_TRUE(uuid.match_whole(a->id)) << a->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->capability_token, b->capability_token);
  EXPECT_EQ(a->broker_environment.broker_address, "127.0.0.1:4000");
  EXPECT_EQ(a->broker_environment.token, a->capability_token);
  EXPECT_EQ(a->broker_environment.session_id, a->id);
  // For a connection the expiry is exactly this far after its creation, while the line below only
  // sets an upper bound for the managed session.
  EXPECT_EQ(b->expires_at, b->created_at + 43'200'000u);
  EXPECT_GE(a->created_at + 43'200'000u, a->expires_at);
  EXPECT_FALSE(a->active_turn_id.get());
  // A connection has an active turn from the start, named after its own id; a managed session has
  // none until one is set.
  EXPECT_EQ(b->active_turn_id.get(), "managed-" + b->id);
  EXPECT_EQ(a->next_request_id, 1u);

  // Capability: id and token must both match, the session open and not expired.
  const auto now = a->created_at;
  std::string wrong_last = a->capability_token;
  // Changes the last character to one that surely differs: a '0' becomes '1', and anything else
  // becomes '0'. The length stays the same, so this tests the content and the next check but one
  // tests the length.
  wrong_last.back() = wrong_last.back() == '0' ? '1' : '0';
  EXPECT_TRUE(a->accepts_capability(a->id, a->capability_token, now));
  EXPECT_FALSE(a->accepts_capability(a->id, wrong_last, now));
  EXPECT_FALSE(a->accepts_capability(a->id, a->capability_token.substr(1), now));
  EXPECT_FALSE(a->accepts_capability(b->id, a->capability_token, now));
  // The expiry moment itself is already too late, so a capability is good strictly before it.
  EXPECT_FALSE(a->accepts_capability(a->id, a->capability_token, a->expires_at));

  // Activity: first stays at the first request, last follows every request.
  EXPECT_EQ(a->first_activity_at, 0u);
  EXPECT_EQ(a->last_activity_at, 0u);
  for (std::uint64_t t : {100u, 200u, 300u}) a->note_activity(t);
  EXPECT_EQ(a->first_activity_at, 100u);
  EXPECT_EQ(a->last_activity_at, 300u);
  // A tool that was not granted is neither accepted nor counted. Of the three calls just
  // "canvas.update" matches, with its exact case, so the count ends at 1.
  EXPECT_FALSE(a->count_call("canvas.delete"));
  EXPECT_TRUE(a->count_call("canvas.update"));
  EXPECT_FALSE(a->count_call("Canvas.update"));
  EXPECT_EQ(a->call_count, 1u);

  // Close: once; afterwards the right capability is refused and the workspace is gone.
  auto folder = lookup_session_workspace(*a);
  ASSERT_TRUE(folder);
  // The first call answers true and later ones false, so the caller that got true knows it is the
  // one to do the closing work.
  EXPECT_TRUE(a->mark_closed());
  EXPECT_FALSE(a->mark_closed());
  EXPECT_FALSE(a->accepts_capability(a->id, a->capability_token, now));
  // Marking the session closed does not empty the slot; resetting it destroys the temporary
  // workspace, and its folder goes with it.
  a->workspace.with([](auto& slot) { slot.reset(); });
  EXPECT_FALSE(present(*folder));
  auto closed = lookup_session_workspace(*a);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, AgentErrorCode::SessionNotFound);
  EXPECT_EQ(closed.error().message, "Session workspace is closed.");
  EXPECT_FALSE(closed.error().retryable);

  // A holder that throws poisons the workspace slot.
  EXPECT_THROW(b->workspace.with([](auto&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto poisoned = lookup_session_workspace(*b);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().code, AgentErrorCode::ProcessError);
  EXPECT_EQ(poisoned.error().message, "Workspace lock is poisoned.");
  EXPECT_TRUE(poisoned.error().retryable);
}

// The ids are given beforehand so that two sessions can share one. Registering the second replaces
// the first, leaving a single entry, and a removal hands back the session it took out or null when
// there is none.
TEST(SessionRecord, Registry) {
  asio::io_context io;
  TempDir dir;
  auto state = new_external_agent_state(dir.path() / "v" / "external-agents");
  ExternalAgentSessionInit first;
  first.id = "s1";
  auto one = new_external_agent_session(std::move(first), "127.0.0.1:1", io.get_executor());
  ExternalAgentSessionInit again;
  again.id = "s1";
  auto replacement = new_external_agent_session(std::move(again), "127.0.0.1:1", io.get_executor());
  state->register_session(one);
  state->register_session(replacement);
  EXPECT_EQ(state->find_session("s1"), replacement);
  EXPECT_EQ(state->sessions().size(), 1u);
  // The lookup is by exact id, so a different case finds nothing.
  EXPECT_EQ(state->find_session("S1"), nullptr);
  EXPECT_EQ(state->remove_session("s1"), replacement);
  EXPECT_EQ(state->remove_session("s1"), nullptr);
  EXPECT_FALSE(state->current_connection());
  state->set_current_connection("c1");
  EXPECT_EQ(state->current_connection(), "c1");
}

}  // namespace
}  // namespace velmora::agent
