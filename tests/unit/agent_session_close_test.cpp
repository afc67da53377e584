// Supervision of a session's agent process and the one close every session ends with.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/supervision.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child gets PATH as its one explicit variable, which the scripts need to find sleep and
// setsid.
process::ChildCommand shell(std::string script) {
  process::ChildCommand command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
  command.environment = {{"PATH", "/usr/bin:/bin"}};
  return command;
}

// Reads the pipe to its end.
async::Task<ReaderResult> drain(process::UniqueFd fd) {
  // The release hands the descriptor over to the asio object, which closes it when the coroutine
  // ends; keeping it in the UniqueFd as well would close it twice.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  char buffer[512];
  for (;;) {
    // End of file arrives as an error code like any other, so whatever ends the reading counts as
    // a normal end of the reader.
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), async::use_tuple);
    if (ec) co_return ReaderResult{};
  }
}
// An hour is far beyond the 300ms wait given to the supervision, so this reader can end in time
// only by being cancelled.
async::Task<ReaderResult> endless_reader() {
  co_await async::sleep_for(std::chrono::hours(1));
  co_return ReaderResult{};
}
async::Task<ReaderResult> failing_reader() {
  co_return std::unexpected(agent_error(AgentErrorCode::ProtocolError, "bad record"));
}

// The pid is copied out because the process tree is gone by the time the test checks that the
// child has ended.
struct Supervised {
  SupervisionOutcome outcome;
  pid_t child = -1;
};

// Starts the script, lets `prepare` decide the stop signal, and supervises it.
enum class Reader { Drains, Fails, Endless };

// Runs one supervision from spawn to outcome. The tree, the reader task and both stop ends live in
// this coroutine's frame, so they last until the supervision has answered, and the tree is
// destroyed before the caller looks at the pid.
async::Task<Supervised> supervise(std::string script, Reader kind, bool send_stop) {
  auto ex = co_await asio::this_coro::executor;
  auto tree = process::ProcessTree::spawn(shell(std::move(script)));
  Supervised out;
  out.child = tree->pid();
  // Just the chosen branch runs, so the child's stdout is taken out of the tree for the draining
  // reader alone.
  auto reader = kind == Reader::Fails     ? async::spawn_task(ex, failing_reader())
                : kind == Reader::Endless ? async::spawn_task(ex, endless_reader())
                                          : async::spawn_task(ex, drain(tree->take_stdout()));
  // The sender has to stay alive even when no stop is sent: dropping it makes the receiver ready,
  // as the release test below shows, and the supervision would take that for a stop request.
  auto [stop_tx, stop_rx] = async::make_oneshot<std::monostate>(ex);
  // The stop is sent before the supervision starts; the oneshot holds it, so the "stop first" case
  // does not depend on timing.
  if (send_stop) stop_tx.send(std::monostate{});
  out.outcome = co_await supervise_session(*tree, stop_rx, reader, "Codex", 300ms);
  co_return out;
}

TEST(SessionSupervision, ReportsWhichEndDecided) {
  struct Case {
    const char* name;
    std::string script;
    Reader reader;
    bool send_stop;
    bool stop_requested;
    bool killed_after_reader;
    std::optional<int> exit_code;
  };
  // With exec the sleeping program replaces the shell and keeps its pid, so the pid checked later
  // is that of the sleeper. A child ended by a kill has no exit code, hence nullopt in the first
  // two rows, while "exit 3" must give 3.
  const std::vector<Case> cases = {
      {"reader first", "exec sleep 30", Reader::Fails, false, false, true, std::nullopt},
      {"stop first", "exec sleep 30", Reader::Drains, true, true, false, std::nullopt},
      // The reader never ends on its own: it is cancelled after the bounded wait.
      {"exit first", "exit 3", Reader::Endless, false, false, false, 3},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Supervised got;
    asio::co_spawn(io, supervise(c.script, c.reader, c.send_stop),
                   [&](std::exception_ptr, Supervised s) { got = std::move(s); });
    io.run();
    EXPECT_EQ(got.outcome.stop_requested, c.stop_requested) << c.name;
    EXPECT_EQ(got.outcome.killed_after_reader, c.killed_after_reader) << c.name;
    // A reader that was cancelled still counts as a good result; the failing reader is the one
    // whose error is passed on.
    EXPECT_EQ(got.outcome.reader_result.has_value(), c.reader != Reader::Fails) << c.name;
    ASSERT_TRUE(got.outcome.exit_status) << c.name;
    EXPECT_EQ(got.outcome.exit_status->code, c.exit_code) << c.name;
    EXPECT_TRUE(test::process_gone_soon(got.child)) << c.name;
  }
}

// A descendant that left the tree's session holds the output pipe: supervision still ends once the
// child has exited, and the descendant ends with the tree.
TEST(SessionSupervision, DescendantHoldingTheOutputCannotHoldSupervision) {
  test::TempDir dir;
  fs::path pid_file = dir.path() / "escaped.pid";
  asio::io_context io;
  Supervised got;
  // The inner shell writes its own pid and then becomes sleep under that same pid. The outer shell
  // loops until the pid file is no longer empty, so it cannot exit before the descendant has left
  // the session.
  asio::co_spawn(
      io,
      supervise("setsid sh -c 'echo $$ >" + pid_file.string() + "; exec sleep 30' & while [ ! -s " +
                    pid_file.string() + " ]; do sleep 0.01; done; exit 0",
                Reader::Drains, false),
      [&](std::exception_ptr, Supervised s) { got = std::move(s); });
  io.run();
  EXPECT_FALSE(got.outcome.stop_requested);
  EXPECT_TRUE(got.outcome.reader_result);
  pid_t escaped = 0;
  std::ifstream(pid_file) >> escaped;
  // This has to stop the test on failure: with 0 the kill below would go to the test's own process
  // group.
  ASSERT_GT(escaped, 0);
  // The tree's guard ended it with the program.
  EXPECT_TRUE(test::process_gone_soon(escaped));
  // Cleans up after a failed check, so that no sleeper outlives the test run.
  if (!test::process_gone(escaped)) ::kill(escaped, SIGKILL);
}

TEST(SessionSupervision, ReleaseKeepsANewerProcessHandle) {
  asio::io_context io;
  ExternalAgentSessionInit init;
  init.runtime = ExternalAgentRuntime::Claude;
  auto session = new_external_agent_session(std::move(init), "127.0.0.1:1", io.get_executor());
  auto [stop_tx, stop_rx] = async::make_oneshot<std::monostate>(io.get_executor());
  auto [done_tx, done_rx] = async::make_oneshot<std::monostate>(io.get_executor());
  session->io->supervisor.set(SupervisionHandle{"turn-2", std::move(stop_tx), std::move(done_rx)});
  // The handle in place belongs to turn-2, so a late release by turn-1 must neither remove it nor
  // fire its stop.
  release_session_process(*session, "turn-1");
  EXPECT_TRUE(session->io->supervisor.with([](auto& h) { return h.has_value(); }));
  EXPECT_FALSE(stop_rx.ready());
  release_session_process(*session, "turn-2");
  EXPECT_FALSE(session->io->supervisor.with([](auto& h) { return h.has_value(); }));
  EXPECT_TRUE(stop_rx.ready());  // a dropped handle fires its stop
}

// Gives each test an app with its own agent state and a short close wait, so that a supervisor
// that never answers delays a close by 300ms at most. Tests add sessions through the helper, close
// them by id and then look at the events, the files and the channels.
class SessionClose : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::TestApp::create();
    state().session_tuning.close_wait = 300ms;
  }
  ExternalAgentState& state() { return app_->state().get<ExternalAgentState>(); }
  async::Executor executor() { return app_->executor().io().get_executor(); }

  // Registers a session on a fresh folder that already holds a credential copy in its codex-home.
  // The counter keeps the folder names apart when one test adds several sessions.
  std::shared_ptr<ExternalAgentSession> add(ExternalAgentRuntime runtime,
                                            SessionWorkspace::Kind kind) {
    fs::path folder = app_->root() / ("ws-" + std::to_string(counter_++));
    fs::create_directories(folder / kIsolatedCodexHomeName);
    std::ofstream(folder / kIsolatedCodexHomeName / kCodexAuthFileName) << "{}";
    ExternalAgentSessionInit init;
    init.runtime = runtime;
    init.workspace.emplace(kind, folder);
    auto session = new_external_agent_session(std::move(init), "127.0.0.1:1", executor());
    state().register_session(session);
    return session;
  }
  std::vector<Json> agent_events() {
    std::vector<Json> out;
    for (const auto& e : app_->events())
      if (e.name == "external-agent-event") out.push_back(e.payload);
    return out;
  }
  void close(const std::string& id, std::optional<ExternalAgentError> error = std::nullopt) {
    close_external_agent_session_blocking(state(), *app_, id, std::move(error));
  }

  std::shared_ptr<test::TestApp> app_;
  int counter_ = 0;
};

TEST_F(SessionClose, RunsOnceAndEmitsOneErrorEvent) {
  auto session = add(ExternalAgentRuntime::Codex, SessionWorkspace::Kind::Persistent);
  session->active_turn_id.set("t1");
  // An unknown id must emit nothing, even with an error given; the count of one event below covers
  // this call too.
  close("not-registered", agent_error(AgentErrorCode::ProcessError, "ignored"));
  std::vector<std::thread> closers;
  // Both threads close the same session with the same error, so a second run of the close would
  // show up as a second event.
  for (int i = 0; i < 2; ++i)
    closers.emplace_back(
        [&] { close(session->id, agent_error(AgentErrorCode::ProcessError, "boom")); });
  for (auto& t : closers) t.join();
  auto events = agent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "error");
  EXPECT_EQ(events[0]["turnId"], "t1");
  EXPECT_EQ(events[0]["message"], "boom");
  EXPECT_EQ(events[0]["data"], (Json{{"code", "process_error"}, {"retryable", true}}));
  EXPECT_TRUE(session->closed);
  EXPECT_FALSE(state().find_session(session->id));
  EXPECT_EQ(session->active_turn_id.get(), "t1");  // left as it was
}

TEST_F(SessionClose, EndsEverythingTheSessionWaitsOn) {
  auto session = add(ExternalAgentRuntime::Codex, SessionWorkspace::Kind::Persistent);
  auto other = add(ExternalAgentRuntime::Claude, SessionWorkspace::Kind::Temporary);
  // The paths are read before the close, because afterwards the lookup answers an error instead of
  // a path.
  fs::path workspace = *lookup_session_workspace(*session);
  fs::path other_workspace = *lookup_session_workspace(*other);
  fs::path turn_folder = workspace / "turn-abc123";
  fs::create_directories(turn_folder);
  register_turn_attachments(*session, "t1", StagedAttachments{{}, turn_folder});

  auto [reply_tx, reply_rx] = async::make_oneshot<CodexReply>(executor());
  session->io->pending_requests.with([&](auto& map) { map.emplace(3, std::move(reply_tx)); });
  auto [call_tx, call_rx] = async::make_oneshot<ExternalAgentToolResolution>(executor());
  auto [other_tx, other_rx] = async::make_oneshot<ExternalAgentToolResolution>(executor());
  // Each session's only waiting call.
  ASSERT_TRUE(state().pending_tool_calls().insert_within(
      "c1", PendingToolCall{session->id, {}, std::move(call_tx)}, 1));
  ASSERT_TRUE(state().pending_tool_calls().insert_within(
      "c2", PendingToolCall{other->id, {}, std::move(other_tx)}, 1));
  // A supervisor that never confirms: the close waits only the close wait for it.
  auto [stop_tx, stop_rx] = async::make_oneshot<std::monostate>(executor());
  // The sender is kept and stays silent until after the checks, so the close really runs into its
  // time limit instead of seeing a confirmation.
  auto [done_tx, done_rx] = async::make_oneshot<std::monostate>(executor());
  session->io->supervisor.set(
      SupervisionHandle{"codex-app-server", std::move(stop_tx), std::move(done_rx)});

  close(session->id);
  EXPECT_TRUE(agent_events().empty());  // no error, no event
  EXPECT_TRUE(stop_rx.ready());
  auto reply = reply_rx.try_receive();
  // Three layers are unpacked: something has arrived, it is a sent value rather than a dropped
  // sender, and that value is itself an error reply.
  ASSERT_TRUE(reply && *reply && !**reply);
  EXPECT_EQ((**reply).error().message, "External Agent session closed.");
  EXPECT_TRUE((**reply).error().retryable);
  auto denial = call_rx.try_receive();
  ASSERT_TRUE(denial && *denial);
  EXPECT_EQ((*denial)->outcome, "denied");
  EXPECT_EQ((*denial)->error_code, "session_closed");
  EXPECT_TRUE(state().pending_tool_calls().contains("c2"));  // another session's call waits on
  EXPECT_FALSE(fs::exists(workspace / kIsolatedCodexHomeName / kCodexAuthFileName));
  EXPECT_FALSE(fs::exists(turn_folder));
  EXPECT_TRUE(fs::exists(workspace));  // the Codex conversation stays
  EXPECT_EQ(lookup_session_workspace(*session).error().message, "Session workspace is closed.");
  done_tx.send(std::monostate{});

  close(other->id);
  EXPECT_FALSE(fs::exists(other_workspace));  // a temporary workspace goes
  EXPECT_FALSE(state().pending_tool_calls().contains("c2"));
}

// A codex-home that is a link is not followed: the credential it leads to is not the copy.
TEST_F(SessionClose, LeavesACredentialBehindALinkedCodexHome) {
  auto session = add(ExternalAgentRuntime::Codex, SessionWorkspace::Kind::Persistent);
  fs::path workspace = *lookup_session_workspace(*session);
  fs::path elsewhere = app_->root() / "user-codex";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / kCodexAuthFileName) << "{}";
  // The real codex-home made by the helper has to go first, or the link could not be created under
  // its name.
  fs::remove_all(workspace / kIsolatedCodexHomeName);
  fs::create_directory_symlink(elsewhere, workspace / kIsolatedCodexHomeName);
  close(session->id);
  EXPECT_TRUE(fs::exists(elsewhere / kCodexAuthFileName));
}

}  // namespace
}  // namespace velmora::agent
