// The Dreamina commands against the stand-in tool (tests/fixtures/bin/dreamina): what the tool
// receives, how its output forms and failures come back, pipes drained together, and runs that
// hang or outlive the application.
#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <sstream>
#include <thread>

#include "commands/dreamina/cli_runs.hpp"
#include "commands/dreamina/command_result.hpp"
#include "commands/dreamina/flag_rules.hpp"
#include "commands/dreamina/login_commands.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"

namespace velmora::dreamina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

// Returns the whole file byte for byte. A file that cannot be opened reads as empty, and the
// callers count on that: a process may end or be closed to this user while /proc is listed, and
// calls.bin does not exist before the first call.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processes whose environment holds `entry` ("NAME=value").
std::vector<int> processes_with_env(const std::string& entry) {
  std::vector<int> pids;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    auto name = dir.path().filename().string();
    // Process folders have purely numeric names. The check also skips "self", which would list
    // this process twice, and keeps std::stoi below from failing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // On Linux this is the environment a process was started with. Variables that this test
    // process sets later do not show up there, so it does not find itself, only children started
    // with the entry.
    auto environ = read_file(dir.path() / "environ");
    std::size_t start = 0;
    while (start < environ.size()) {
      auto end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      // The whole entry has to be equal, so a scenario path that merely begins with the same text
      // does not match.
      if (environ.compare(start, end - start, entry) == 0) pids.push_back(std::stoi(name));
      start = end + 1;
    }
  }
  return pids;
}

class DreaminaTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(scenario());
    // Each test gets its own copy, so it can delete the tool or replace it without touching the
    // fixture.
    fs::copy_file(fs::path(VELMORA_TEST_FIXTURES) / "bin/dreamina", bin() / "dreamina");
    // The copy's folder stands first, so it is found before any tool installed in the system
    // folders.
    env_.set("PATH", bin().string() + ":/usr/bin:/bin");
    // An empty home inside the temporary folder keeps a tool or settings in the user's real home
    // out of the test.
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("FAKE_DREAMINA_DIR", scenario().string());
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE"})
      env_.set(name, std::nullopt);
    app_ = test::TestApp::create();
  }
  void TearDown() override {
    // Dropping the application comes first, because its end is what ends runs still going. Looking
    // for leftover processes before that would report them too early.
    app_.reset();
    EXPECT_TRUE(processes_with_env("FAKE_DREAMINA_DIR=" + scenario().string()).empty());
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path scenario() const { return dir_.path() / "scn"; }
  void scenario_file(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is closed and complete by the end of the statement,
    // before a command can start the tool.
    std::ofstream(scenario() / name, std::ios::binary) << bytes;
  }
  void clear_scenario() {
    // This removes the recorded calls as well, so calls() counts afresh afterwards. The tables
    // below depend on that for their number of runs per case.
    for (const auto& entry : fs::directory_iterator(scenario())) fs::remove(entry.path());
  }

  // The recorded calls: arguments NUL-terminated, each record closed by 0x1e and a NUL.
  Calls calls() const {
    Calls out;
    std::vector<std::string> current;
    std::string bytes = read_file(scenario() / "calls.bin");
    std::size_t start = 0;
    while (start < bytes.size()) {
      auto end = bytes.find('\0', start);
      // A piece without its closing NUL is still being written and is left out. Together with the
      // end mark of each record, this means that a test polling during a run sees complete calls
      // only.
      if (end == std::string::npos) break;
      auto arg = bytes.substr(start, end - start);
      if (arg == "\x1e") {
        out.push_back(std::move(current));
        // A vector that was moved from has no guaranteed content, so it is emptied before the next
        // record is gathered.
        current.clear();
      } else {
        current.push_back(std::move(arg));
      }
      start = end + 1;
    }
    return out;
  }

  Json call(const char* command, const Json& args, std::chrono::milliseconds timeout = 30s) {
    auto reply = app_->call(command, args, timeout);
    // This "ok" says that the command gave an answer at all. Whether the tool succeeded is the
    // "ok" member inside the returned value, so a test of a failed run still passes here.
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value;
  }

  // Members are destroyed in reverse order: the application first, then the environment, and the
  // folder that both refer to last.
  test::TempDir dir_;
  test::ScopedEnv env_;
  std::shared_ptr<test::TestApp> app_;
};

TEST_F(DreaminaTool, GenerationCommandsPassTheirArguments) {
  auto r = call("dreamina_text2image", {{"prompt", "a cat"}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["submitId"], "fake-text2image-0001");
  EXPECT_EQ(r["genStatus"], "querying");
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["error"], nullptr);

  // Image paths are trimmed, blank ones dropped and the rest joined with commas. Session 0 is a
  // real value and must reach the tool; treating zero as absent would lose "--session=0".
  call("dreamina_image2image",
       {{"prompt", "two\nlines"}, {"imagePaths", {" /a.png ", "", "/b.png"}}, {"sessionId", 0}});
  call("dreamina_image_upscale", {{"imagePath", " /in.png "}, {"pollSeconds", 5}});
  r = call("dreamina_frames2video",
           {{"prompt", "p"}, {"firstPath", "/f"}, {"lastPath", "/l"}, {"duration", 5}});
  EXPECT_EQ(r["submitId"], "fake-frames2video-0001");
  // Without pollSeconds each command brings its own waiting time, here 60, 120 and 180, while a
  // given value such as 5 replaces it. The order of flags belongs to the command, not to the JSON.
  // The prompt with a line break arrives as a single argument, which shows that no shell splits
  // it.
  EXPECT_EQ(calls(), (Calls{{"text2image", "--prompt=a cat", "--poll=60"},
                            {"image2image", "--prompt=two\nlines", "--images=/a.png,/b.png",
                             "--session=0", "--poll=120"},
                            {"image_upscale", "--image=/in.png", "--poll=5"},
                            {"frames2video", "--first=/f", "--last=/l", "--prompt=p",
                             "--duration=5", "--poll=180"}}));

  // A failed check answers without running the tool.
  r = call("dreamina_text2image", {{"prompt", "x"}, {"sessionId", -1}});
  EXPECT_EQ(r, failed_before_run(std::string(kNegativeSession)).to_json());
  // The refused command left no record, so the count stays at the four runs above.
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(DreaminaTool, MissingOrUnstartableTool) {
  // From here the search goes on through the rest of PATH and the fixed folders, so the test needs
  // a machine without a dreamina in /usr/bin, /bin, /usr/local/bin or /opt/homebrew/bin.
  fs::remove(bin() / "dreamina");
  auto r = call("dreamina_text2image", {{"prompt", "x"}});
  EXPECT_EQ(r, failed_before_run("未找到 dreamina CLI 二进制").to_json());

  // In these cases something exists at the path, so the search succeeds and the failure comes from
  // starting it. The answer has to carry the system's error and look like a run that never took
  // place, with a null exitCode.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* error;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "执行 dreamina 失败：Permission denied (os error 13)"},
      {"not executable",
       [](const fs::path& p) {
         std::ofstream(p) << "#!/bin/sh\n";
         // Reading and writing are allowed but not executing, so the start is refused although the
         // content would be a valid script.
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       "执行 dreamina 失败：Permission denied (os error 13)"},
      {"not a program",
       [](const fs::path& p) {
         // The literal is split because "E" is a hexadecimal digit: in one piece the escape would
         // read on as \x7fE. The file has the first bytes of an ELF program but no valid header,
         // and the expected error also shows that the file is not handed to a shell as a script
         // instead.
         std::ofstream(p) << "\x7f"
                             "ELF junk";
         fs::permissions(p, fs::perms::owner_all);
       },
       "执行 dreamina 失败：Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a folder here, and remove_all takes folders and files alike.
    fs::remove_all(bin() / "dreamina");
    c.make(bin() / "dreamina");
    r = call("dreamina_image_upscale", {{"imagePath", "/x.png"}});
    EXPECT_EQ(r, failed_before_run(c.error).to_json());
  }
  EXPECT_FALSE(fs::exists(scenario() / "calls.bin"));
}

TEST_F(DreaminaTool, TasksAndSessions) {
  // The limit is brought into the range from 1 to 100: 500 reaches the tool as 100, and the 0
  // further down as 1.
  auto list = call("dreamina_session_list", {{"limit", 500}});
  EXPECT_EQ(dump_json(list),
            R"({"ok":true,"sessions":[{"id":0,"name":"Default","isDefault":true},)"
            R"({"id":3,"name":"Tests","isDefault":false},)"
            R"({"id":12,"name":"Storyboard one","isDefault":false}],"error":null})");
  call("dreamina_session_list", {{"limit", 0}});
  // Both the id and the name are unacceptable here. The answer names the session, so the id is
  // checked before the name.
  auto r = call("dreamina_session_rename", {{"sessionId", 0}, {"name", " "}});
  EXPECT_EQ(r, failed_before_run("默认 session 0 不能重命名").to_json());
  r = call("dreamina_session_rename", {{"sessionId", 4}, {"name", " "}});
  EXPECT_EQ(r["error"], "Session 名称不能为空");
  // A negative id gets the same refusal as session 0.
  r = call("dreamina_session_delete", {{"sessionId", -1}});
  EXPECT_EQ(r["error"], "默认 session 0 不能删除");
  // The id is passed on untrimmed and the empty folder still produces its flag. The listing below
  // differs: there a blank id is dropped and the tool gets no flag at all.
  r = call("dreamina_query_result", {{"submitId", " x "}, {"downloadDir", ""}});
  EXPECT_EQ(r["ok"], true);
  r = call("dreamina_query_result", {{"submitId", "q1"}});
  EXPECT_EQ(r["genStatus"], "querying");
  EXPECT_EQ(call("dreamina_list_task", {{"submitId", "  "}})["ok"], true);
  EXPECT_EQ(call("dreamina_session_create", {{"name", " My set "}})["ok"], true);
  EXPECT_EQ(call("dreamina_session_rename", {{"sessionId", 3}, {"name", " New "}})["ok"], true);
  // Seven runs for the ten commands above; the two refused renames and the refused deletion left
  // nothing behind.
  EXPECT_EQ(calls(), (Calls{{"session", "list", "-n", "100"},
                            {"session", "list", "-n", "1"},
                            {"query_result", "--submit_id= x ", "--download_dir="},
                            {"query_result", "--submit_id=q1"},
                            {"list_task"},
                            {"session", "create", "My set"},
                            {"session", "rename", "3", "New"}}));

  // Even without the tool the answer lists the default session, so a caller has an entry to show
  // next to the error.
  fs::remove(bin() / "dreamina");
  EXPECT_EQ(dump_json(call("dreamina_session_list", Json::object())),
            R"({"ok":false,"sessions":[{"id":0,"name":"Default","isDefault":true}],)"
            R"("error":"未找到 dreamina CLI 二进制"})");
}

// What the tool prints, in every form the readers accept, and the failures of the scenario table.
TEST_F(DreaminaTool, OutputFormsAndScenarios) {
  std::string cjk1000, cjk400;
  for (int i = 0; i < 1000; ++i) cjk1000 += "图";
  for (int i = 0; i < 400; ++i) cjk400 += "图";
  // The marker counts only in exactly these letters. It fails a run even at exit code 0 and then
  // serves as both failReason and error, while the variant with a small first letter sets no flag
  // and ends as an ordinary refusal.
  const auto marker = std::string("AigcComplianceConfirmationRequired");
  using Opt = std::optional<std::string>;
  // The expected values cover the whole way from the pipes to the JSON answer: statuses come out
  // in small letters, numeric ids as text, and a direct member beats a nested one. In the pretty
  // block the id is "top", although "n1" is printed earlier.
  struct Case {
    const char* name;
    std::string out, err;
    int rc;
    bool ok;
    Opt submit_id, gen_status, fail_reason;
    bool compliance;
    Opt error;
  } cases[] = {
      {"one document, status in capitals",
       R"({"submit_id":"a1","gen_status":"Querying"})",
       "",
       0,
       true,
       "a1",
       "querying",
       {},
       false,
       {}},
      {"log line then numeric id",
       "[INFO] go\n{\"submit_id\":123,\"status\":\"success\"}",
       "",
       0,
       true,
       "123",
       "success",
       {},
       false,
       {}},
      {"pretty block",
       "[INFO] go\n{\n  \"data\": {\"submit_id\": \"n1\"},\n  \"submit_id\": \"top\","
       "\n  \"gen_status\": \"querying\"\n}\n",
       "",
       0,
       true,
       "top",
       "querying",
       {},
       false,
       {}},
      {"key/value lines",
       "SUBMIT_ID: abc-123\nnothing here\ngen_status  =  Success\n",
       "",
       0,
       true,
       "abc-123",
       "success",
       {},
       false,
       {}},
      {"gen_status before status, error before message",
       R"({"submit_id":"s","status":"x","gen_status":"fail","message":"m","error":"e"})", "", 0,
       false, "s", "fail", "e", false, "e"},
      {"fail without reason",
       R"({"submit_id":"a","gen_status":"fail"})",
       "",
       0,
       false,
       "a",
       "fail",
       {},
       false,
       std::string(kSubmitNotAccepted)},
      {"quoted reason in text",
       "",
       "fail_reason: 'two words'",
       1,
       false,
       {},
       {},
       "two words",
       false,
       "two words"},
      {"compliance marker", "", marker, 0, false, {}, {}, marker, true, marker},
      {"marker in other letters",
       "",
       "aigcComplianceConfirmationRequired",
       0,
       false,
       {},
       {},
       {},
       false,
       std::string(kSubmitNotAccepted)},
      {"exit 2, blank stderr, long stdout", cjk1000, "  \n", 2, false, {}, {}, {}, false, cjk400},
      {"invalid UTF-8",
       "\xff\xfe\n{\"submit_id\":\"z\",\"gen_status\":\"success\"}\n",
       "",
       0,
       true,
       "z",
       "success",
       {},
       false,
       {}},
      {"nothing printed", "", "", 0, false, {}, {}, {}, false, std::string(kSubmitNotAccepted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would otherwise steer this run too.
    clear_scenario();
    scenario_file("text2image.stdout", c.out);
    scenario_file("text2image.stderr", c.err);
    scenario_file("text2image.rc", std::to_string(c.rc));
    auto r = call("dreamina_text2image", {{"prompt", "p"}});
    // A value that was not found must be present as null, so an empty option is compared with
    // null.
    auto opt = [](const Opt& v) { return v ? Json(*v) : Json(nullptr); };
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["submitId"], opt(c.submit_id));
    EXPECT_EQ(r["genStatus"], opt(c.gen_status));
    EXPECT_EQ(r["failReason"], opt(c.fail_reason));
    EXPECT_EQ(r["complianceRequired"], c.compliance);
    EXPECT_EQ(r["exitCode"], c.rc);
    EXPECT_EQ(r["error"], opt(c.error));
    // Each of the two invalid bytes becomes one replacement character of three bytes. The JSON on
    // the next line is still read, so a bad byte does not cost the whole output.
    if (std::string_view(c.name) == "invalid UTF-8")
      EXPECT_EQ(r["stdout"],
                "\xef\xbf\xbd\xef\xbf\xbd\n"
                "{\"submit_id\":\"z\",\"gen_status\":\"success\"}\n");
    else
      EXPECT_EQ(r["stdout"], c.out);
  }
}

// A tool that fills one pipe before it writes the other never stalls the run.
TEST_F(DreaminaTool, BothPipesDrainedTogether) {
  // A pipe holds only a limited amount, and a tool writing to a full one waits for its reader. A
  // runner that read one stream to its end before the other would hang in one of these two orders,
  // so both are tried.
  for (const char* order : {"err-first", "out-first"}) {
    SCOPED_TRACE(order);
    scenario_file("text2image.flood", order);
    // The shorter limit turns a stalled run into a failed test after 20 seconds.
    auto r = call("dreamina_text2image", {{"prompt", "p"}}, 20s);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["submitId"], "flood-1");
    // 1048576 bytes are 16 times the usual 65536 of a Linux pipe, so neither stream fits into its
    // pipe unread.
    EXPECT_EQ(r["stderr"].get<std::string>().size(), 1048576u);
    EXPECT_EQ(
        r["stdout"].get<std::string>().size(),
        1048576u +
            std::string_view("\n{\"submit_id\":\"flood-1\",\"gen_status\":\"querying\"}\n").size());
  }
}

// A hung run holds only its own thread, and the application's end ends it.
TEST_F(DreaminaTool, HungRunDoesNotBlockOthersAndEndsWithTheApplication) {
  scenario_file("text2image.sleep", "3600");
  // Unlike call(), dispatch returns without waiting for the answer, so the test can go on while
  // the tool sleeps.
  auto hung = app_->dispatch("dreamina_text2image", Json{{"prompt", "p"}});
  ASSERT_TRUE(hung.handled);
  // Waits up to 500 times 10 ms, five seconds, for the tool to record its call. Without this the
  // checks below could run before the process exists and prove nothing about a hung run.
  for (int i = 0; i < 500 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls().size(), 1u);

  auto r = call("dreamina_image_upscale", {{"imagePath", "/x.png"}}, 10s);
  EXPECT_EQ(r["ok"], true);
  // A command that does not start the tool has to get through as well.
  auto staged = app_->call("dreamina_stage_reference_image", {{"dataUrl", "data:,QUJD"}}, 10s);
  EXPECT_TRUE(staged.ok);
  // The scan must find the living process here; otherwise the empty result expected in TearDown
  // would mean nothing.
  EXPECT_FALSE(processes_with_env("FAKE_DREAMINA_DIR=" + scenario().string()).empty());
  // The upscale run is over and no longer counted, so the hung run is the only one left.
  EXPECT_EQ(app_->state().get<DreaminaRuns>().live_count(), 1u);

  // The application ends: the run is ended and answers; TearDown checks that no process is left.
  app_->executor().run_shutdown_hooks();
  auto reply = test::TestApp::wait(hung, 10s);
  // The waiting caller still gets a proper answer when its run is ended, not silence.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->value["ok"], false);
  // A run ended by a signal reports 128 plus the signal's number, as shells do. SIGKILL is 9,
  // which gives 137.
  EXPECT_EQ(reply->value["exitCode"], 128 + SIGKILL);
  EXPECT_EQ(app_->state().get<DreaminaRuns>().live_count(), 0u);
  // A run started after the end is ended at once.
  auto late = call("dreamina_text2image", {{"prompt", "p"}}, 10s);
  // The end of the application is a lasting state, not a single sweep: without it this late run
  // would sleep for an hour like the first.
  EXPECT_EQ(late["exitCode"], 128 + SIGKILL);
  // Threads that are finishing may still hold the application. Waiting up to five seconds for them
  // lets the reset in TearDown drop the last reference, so the check for leftover processes comes
  // after the real end.
  for (int i = 0; i < 500 && app_.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
}

// The status is put together from several runs: the version, a short session listing and the
// credit query. If the credit query fails without a clear sign of a missing login, list_task is
// run as a fourth and decides.
TEST_F(DreaminaTool, LoginStatus) {
  auto r = call("check_dreamina_login", Json::object());
  EXPECT_EQ(dump_json(r), dump_json(Json{{"installed", true},
                                         {"loggedIn", true},
                                         {"credits", 120},
                                         {"error", nullptr},
                                         {"networkDegraded", false},
                                         {"resolvedPath", (bin() / "dreamina").string()},
                                         {"versionInfo",
                                          {{"version", "1.4.0-fake"},
                                           {"commit", "0123abc"},
                                           {"buildTime", "2025-01-01T00:00:00Z"}}},
                                         {"loginState", "logged_in"},
                                         {"vipLevel", "basic"},
                                         {"userName", "fake-user"},
                                         {"userId", "42"},
                                         {"accountError", nullptr},
                                         {"sessionsAvailable", true},
                                         {"sessionError", nullptr}}));
  // Three runs suffice when the credit query succeeds, so list_task is absent.
  EXPECT_EQ(calls(), (Calls{{"--version"}, {"session", "list", "-n", "5"}, {"user_credit"}}));

  const std::string network = "dial tcp 1.2.3.4:443: i/o timeout";
  // The number of runs shows which way was taken. A plain login failure ends at 3 with
  // "logged_out". A network failure takes a fourth run, and list_task then gives "logged_in" if it
  // works or "unknown" if it fails. A text that fits both kinds is treated as a network failure.
  // Failed version or session runs change only their own members and leave the login state alone.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t runs;
    std::vector<std::pair<std::string, Json>> expected;  // members of the answer
  } cases[] = {
      {"login-flavoured failure",
       {{"user_credit.stderr", "请先登录 (login required)"}, {"user_credit.rc", "1"}},
       3,
       {{"loggedIn", false},
        {"loginState", "logged_out"},
        {"error", std::string(kLoginRequired)},
        {"accountError", std::string(kLoginRequired)},
        {"networkDegraded", false},
        {"credits", nullptr}}},
      {"network failure, local login works",
       {{"user_credit.stderr", network}, {"user_credit.rc", "1"}},
       4,
       {{"loggedIn", true},
        {"loginState", "logged_in"},
        {"networkDegraded", true},
        {"credits", nullptr},
        {"error", std::string(kCreditUnreachable)},
        {"accountError", std::string(kCreditUnreachable)}}},
      {"network failure, list_task fails too",
       {{"user_credit.stderr", network}, {"user_credit.rc", "1"}, {"list_task.rc", "1"}},
       4,
       {{"loggedIn", false},
        {"loginState", "unknown"},
        {"networkDegraded", true},
        {"accountError", std::string(kNetworkUnreachable) + network}}},
      {"neither network nor login, list_task fails",
       {{"user_credit.stderr", "quota service said no"},
        {"user_credit.rc", "3"},
        {"list_task.rc", "1"}},
       4,
       {{"loginState", "unknown"}, {"networkDegraded", false}, {"error", "quota service said no"}}},
      {"session and EOF: both flags, list_task run",
       {{"user_credit.stderr", "session expired: unexpected EOF"},
        {"user_credit.rc", "1"},
        {"list_task.rc", "1"}},
       4,
       {{"loginState", "unknown"},
        {"networkDegraded", true},
        {"error", std::string(kNetworkUnreachable) + "session expired: unexpected EOF"}}},
      {"version as plain text",
       {{"--version.stdout", "dreamina 1.2.3\n"}},
       3,
       {{"versionInfo", {{"version", nullptr}, {"commit", nullptr}, {"buildTime", nullptr}}}}},
      {"version run failing",
       {{"--version.stdout", R"({"version":"9"})"}, {"--version.rc", "1"}},
       3,
       {{"versionInfo", nullptr}}},
      {"session probe failing with a long stdout",
       {{"session-list.stdout", std::string(1000, 's')}, {"session-list.rc", "1"}},
       3,
       {{"sessionsAvailable", false},
        {"sessionError", std::string(400, 's')},
        {"loginState", "logged_in"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_scenario();
    for (const auto& [name, bytes] : c.files) scenario_file(name, bytes);
    r = call("check_dreamina_login", Json::object());
    // Only the members that matter to the case are compared; the complete answer is checked above
    // and below.
    for (const auto& [member, value] : c.expected) EXPECT_EQ(r[member], value) << member;
    EXPECT_EQ(calls().size(), c.runs);
  }

  clear_scenario();
  fs::remove(bin() / "dreamina");
  r = call("check_dreamina_login", Json::object());
  const std::string places =
      "未找到 dreamina CLI 二进制（已检查 PATH / ~/.dreamina / ~/.local/bin / ~/.cargo/bin / "
      "/opt/homebrew / /usr/local）";
  // Without the tool the state is "logged_out" and not "unknown". The longer text with the
  // searched places fills both error and accountError, while sessionError has its own.
  EXPECT_EQ(dump_json(r), dump_json(Json{{"installed", false},
                                         {"loggedIn", false},
                                         {"credits", nullptr},
                                         {"error", places},
                                         {"networkDegraded", false},
                                         {"resolvedPath", nullptr},
                                         {"versionInfo", nullptr},
                                         {"loginState", "logged_out"},
                                         {"vipLevel", nullptr},
                                         {"userName", nullptr},
                                         {"userId", nullptr},
                                         {"accountError", places},
                                         {"sessionsAvailable", false},
                                         {"sessionError", "Dreamina CLI is not installed."}}));
  // The scenario was cleared just before, so a file here could only come from this last command.
  EXPECT_FALSE(fs::exists(scenario() / "calls.bin"));
}

TEST_F(DreaminaTool, OAuthDeviceFlow) {
  auto r = call("dreamina_oauth_start", Json::object());
  EXPECT_EQ(dump_json(r),
            dump_json(Json{{"ok", true},
                           {"alreadyAuthorized", false},
                           {"verificationUri", "https://login.example.invalid/device"},
                           {"userCode", "ABCD-1234"},
                           {"deviceCode", "dev-code-xyz"},
                           {"expiresIn", 600},
                           {"interval", 5},
                           {"error", nullptr}}));
  // The same three codes are now printed as plain lines, one of them a web address, whose colon
  // and slashes must survive the scan.
  scenario_file("login-headless.stdout",
                "verification_uri: https://x.invalid/d\nuser_code: AB-12\ndevice_code: dd.1");
  r = call("dreamina_oauth_start", Json::object());
  EXPECT_EQ(r["verificationUri"], "https://x.invalid/d");
  EXPECT_EQ(r["userCode"], "AB-12");
  EXPECT_EQ(r["deviceCode"], "dd.1");
  EXPECT_EQ(r["expiresIn"], nullptr);
  EXPECT_EQ(r["alreadyAuthorized"], false);
  scenario_file("login-headless.stdout", "You are already logged in.\n");
  r = call("dreamina_oauth_start", Json::object());
  // This sentence in the output makes the start a success without any codes, so a caller must look
  // at alreadyAuthorized before it expects a deviceCode.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["alreadyAuthorized"], true);
  EXPECT_EQ(r["deviceCode"], nullptr);
  // A failed run still hands on what it printed, and its failure text unredacted.
  scenario_file("login-headless.stdout", "device_code: dd.2");
  scenario_file("login-headless.stderr", "login service down");
  scenario_file("login-headless.rc", "1");
  r = call("dreamina_oauth_start", Json::object());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["alreadyAuthorized"], false);
  EXPECT_EQ(r["deviceCode"], "dd.2");
  EXPECT_EQ(r["error"], "login service down");
  // Also discards the recorded login starts, so the list of calls below holds the checks alone.
  clear_scenario();

  auto check = [&](Json args) { return call("dreamina_oauth_check", args); };
  const Json pending = {{"ok", true}, {"authorized", false}, {"pending", true}, {"error", nullptr}};
  // The code is trimmed, and 300 seconds are cut to the maximum of 120. A null in the next line
  // means 0, and 120 itself passes unchanged.
  EXPECT_EQ(check({{"deviceCode", " dev-code-xyz "}, {"pollSeconds", 300}}), pending);
  EXPECT_EQ(check({{"deviceCode", "dev-code-xyz"}, {"pollSeconds", nullptr}}), pending);
  EXPECT_EQ(check({{"deviceCode", "c"}, {"pollSeconds", 120}}), pending);
  EXPECT_EQ(calls(), (Calls{{"login", "checklogin", "--device_code=dev-code-xyz", "--poll=120"},
                            {"login", "checklogin", "--device_code=dev-code-xyz", "--poll=0"},
                            {"login", "checklogin", "--device_code=c", "--poll=120"}}));

  // Exit code 0 means authorized. After a failure the text decides: "pending" in any letter case
  // is an ordinary intermediate answer with ok true, while anything else here is an error. The
  // device code is cut out of that error wherever it occurs, since it must not travel on in
  // messages.
  struct Case {
    const char* name;
    std::string stderr_text;
    int rc;
    Json expected;
  } cases[] = {
      {"authorized",
       "",
       0,
       {{"ok", true}, {"authorized", true}, {"pending", false}, {"error", nullptr}}},
      {"pending in any letter case", "Authorization Pending", 1, pending},
      {"two words are no time-out",
       "request timed out",
       1,
       {{"ok", false}, {"authorized", false}, {"pending", false}, {"error", "request timed out"}}},
      {"every occurrence redacted",
       "bad dev-code-xyz, really dev-code-xyz",
       1,
       {{"ok", false},
        {"authorized", false},
        {"pending", false},
        {"error", "bad [redacted], really [redacted]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_scenario();
    scenario_file("login-checklogin.stderr", c.stderr_text);
    scenario_file("login-checklogin.rc", std::to_string(c.rc));
    EXPECT_EQ(check({{"deviceCode", "dev-code-xyz"}}), c.expected);
  }

  clear_scenario();
  fs::remove(bin() / "dreamina");
  const Json failed = {{"ok", false}, {"authorized", false}, {"pending", false}};
  // The tool is already gone, yet the answer is about the blank code, so the argument is checked
  // before the tool is looked for.
  auto blank = check({{"deviceCode", " \t "}});
  EXPECT_EQ(blank["error"], std::string(kBlankDeviceCode));
  EXPECT_EQ(check({{"deviceCode", "x"}})["error"], "未找到 dreamina CLI 二进制");
  EXPECT_EQ(call("dreamina_oauth_start", Json::object())["error"], "未找到 dreamina CLI 二进制");
  EXPECT_FALSE(fs::exists(scenario() / "calls.bin"));
}

TEST_F(DreaminaTool, ManyReferenceVideos) {
  // With two images there is a single transition, described by one prompt and one duration. The
  // 2.5 must reach the tool without being rounded.
  auto r = call("dreamina_multiframe2video", {{"imagePaths", {"/a", "/b"}},
                                              {"prompt", "p"},
                                              {"duration", 2.5},
                                              {"videoResolution", "720p"}});
  EXPECT_EQ(r["submitId"], "fake-multiframe2video-0001");
  // An empty prompt and an empty image list add no flags; the video alone is enough as a
  // reference.
  r = call("dreamina_multimodal2video", {{"prompt", ""},
                                         {"imagePaths", Json::array()},
                                         {"videoPaths", {"/v"}},
                                         {"audioPaths", {"/a"}}});
  EXPECT_EQ(r["ok"], true);
  // Sound alone is no reference, so this is refused before the tool runs and leaves no record in
  // the list below.
  r = call("dreamina_multimodal2video", {{"prompt", "p"},
                                         {"imagePaths", Json::array()},
                                         {"videoPaths", Json::array()},
                                         {"audioPaths", {"/a"}}});
  EXPECT_EQ(
      r,
      failed_before_run("Dreamina Seedance 2.0 requires an image or video reference.").to_json());
  EXPECT_EQ(calls(), (Calls{{"multiframe2video", "--images=/a,/b", "--prompt=p", "--duration=2.5",
                             "--video_resolution=720p", "--poll=240"},
                            {"multimodal2video", "--video=/v", "--audio=/a", "--poll=240"}}));
  // A duration given as a number where a text is expected is the argument error.
  auto reply = app_->call("dreamina_multiframe2video",
                          {{"imagePaths", {"/a", "/b", "/c"}},
                           {"transitionPrompts", {"x", "y"}},
                           {"transitionDurations", {2, 3}},
                           {"videoResolution", "720p"}},
                          30s);
  // Here the command itself fails, with no result record. That is why the test asks the
  // application directly: call() would report the missing "ok" as a failure.
  EXPECT_FALSE(reply.ok);
}

}  // namespace
}  // namespace velmora::dreamina
