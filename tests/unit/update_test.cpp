// The server configuration and the update installer against loopback services: the reply record,
// the error texts, the signature check with keys made by Debian's minisign, the detached start of
// a verified AppImage, and the private download folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/update/installer.hpp"
#include "commands/update/server_config.hpp"
#include "platform/detached_process.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "support/scoped_env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::MockHttpServer;
using test::MockReply;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ServerConfig, RepliesAndFailures) {
  MockHttpServer server;
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the reply's JSON, or the error text (or its start, ending in ": ")
  };
  std::string padded = R"({"success":true,"data":{"version":"1.0","downloads":{}}})";
  std::string exactly_limit =
      padded + std::string(update::kMaxServerConfigBytes - padded.size(), ' ');
  const Case cases[] = {
      {200, R"({"success":true,"data":{"version":"1.0","downloads":{}}})",
       R"({"version":"1.0","downloads":{"win_msi":null,"win_exe":null,"mac":null},"changelog":null,"app":null})"},
      {200,
       R"({"success":true,"extra":1,"data":{"version":"2.1","downloads":{"mac":"m","x":1},"changelog":"c",
           "app":{"contactUs":{"z":[1,{"b":2,"a":1}],"a":"x"},"aboutUs":"about","useWarning":{"description":"d"},
                  "contactUs2":{"qq":"1","other":2}}}})",
       R"({"version":"2.1","downloads":{"win_msi":null,"win_exe":null,"mac":"m"},"changelog":"c","app":{"contactUs":{"a":"x","z":[1,{"a":1,"b":2}]},"aboutUs":"about","useWarning":{"description":"d"},"contactUs1":null,"contactUs2":{"qq":"1","wechat":null,"email":null},"contactUs3":null}})"},
      {200, R"({"success":false,"data":{"version":"1.0","downloads":{}}})",
       "server config response indicates failure"},
      {200, R"({"success":true,"data":null})", "server config data is empty"},
      {200, R"({"success":true})", "server config data is empty"},
      {200, R"({"data":{"version":"1.0","downloads":{}}})",
       "failed to decode server config response: missing field `success`"},
      {200, R"({"success":true,"data":{"version":1,"downloads":{}}})",
       "failed to decode server config response: invalid type: integer `1`, expected a string"},
      {200, R"({"success":true,"data":{"version":"1"}})",
       "failed to decode server config response: missing field `downloads`"},
      {200, "not json", "failed to decode server config response: "},
      {500, R"({"success":true,"data":{"version":"1.0","downloads":{}}})",
       "server config returned status 500 Internal Server Error"},
      {599, "", "server config returned status 599 <unknown status code>"},
      {200, exactly_limit,
       R"({"version":"1.0","downloads":{"win_msi":null,"win_exe":null,"mac":null},"changelog":null,"app":null})"},
      {200, exactly_limit + " ",
       "failed to decode server config response: response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    server.reset();
    server.enqueue("GET", "/api/server-config", MockReply::text(c.status, c.body));
    auto config = update::fetch_server_config_from(server.origin());
    if (config) {
      EXPECT_EQ(dump_json(config->to_json()), c.expected) << c.body.substr(0, 200);
    } else if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(config.error().starts_with(c.expected)) << config.error();
    } else {
      EXPECT_EQ(config.error(), c.expected) << c.body.substr(0, 200);
    }
  }
}

TEST(ServerConfig, TheCommandUsesTheConfiguredAddress) {
  MockHttpServer server;
  server.enqueue(
      "GET", "/api/server-config",
      MockReply::text(200, R"({"success":true,"data":{"version":"1.0","downloads":{}}})"));
  test::ScopedEnv env;
  env.set("VELMORA_SERVER_CONFIG_BASE_URL", server.origin()).set("no_proxy", "127.0.0.1");
  auto app = test::TestApp::create();
  auto reply = app->call("fetch_server_config");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(
      dump_json(reply.value),
      R"({"version":"1.0","downloads":{"win_msi":null,"win_exe":null,"mac":null},"changelog":null,"app":null})");
}

// Only a loopback origin may replace the built-in address; anything else keeps the build setting.
TEST(ServerConfig, TheAddressOverrideAcceptsOnlyLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:1", true},
      {"http://[::1]:9", true},
      {"https://127.0.0.1:8080", false},
      {"http://example.com", false},
      {"http://127.0.0.2", false},
      {"http://127.0.0.1.example", false},
      {"not a url", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(update::is_loopback_http_origin(text), accepted) << text;
    test::ScopedEnv env;
    env.set("VELMORA_SERVER_CONFIG_BASE_URL", text);
    EXPECT_EQ(update::server_config_base_url() == text, accepted) << text;
  }
}

TEST(UpdateInstaller, NamesAndKinds) {
  struct Case {
    std::string url;
    std::string name;
  };
  const Case cases[] = {
      {"https://h/d/Setup-1.2.0.MSI", "Setup-1.2.0.MSI"},
      {"https://h/d/setup.exe?channel=beta", "setup.exe"},
      {"https://h/d/", "installer"},
      {"https://h/d/setup.exe#top", "setup.exe#top"},
      {"https://h/d/a\\b.AppImage", "installer"},
      {"https://h/d/c:x.deb", "installer"},
      {"https://h/d/..", "installer"},
      {"https://h/d/q%20.deb", "q%20.deb"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::installer_file_name(c.url), c.name) << c.url;
  EXPECT_EQ(update::installer_kind("Q.APPIMAGE"), update::InstallerKind::AppImage);
  EXPECT_EQ(update::installer_kind("q.Deb"), update::InstallerKind::DebianPackage);
  EXPECT_FALSE(update::installer_kind("Setup-1.2.0.MSI"));
  EXPECT_FALSE(update::installer_kind("setup.exe#top"));
  const std::pair<std::string_view, std::string_view> signatures[] = {
      {"https://h/x.deb?t=1", "https://h/x.deb.minisig?t=1"},
      {"https://h/x.deb#a?b", "https://h/x.deb.minisig#a?b"},
      // An address that ends at its host: the signature stays on that host.
      {"https://q.AppImage", "https://q.AppImage/.minisig"},
      {"https://u@q.AppImage:8443?t=1", "https://u@q.AppImage:8443/.minisig?t=1"},
      {"https:q.AppImage#x", "https:q.AppImage/.minisig#x"},
  };
  for (auto [url, signature] : signatures) EXPECT_EQ(update::signature_url(url), signature) << url;
}

// Keys and signatures made by minisign in a folder of the test.
class Signer {
 public:
  explicit Signer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    run("minisign -G -W -p '" + (dir_ / "k.pub").string() + "' -s '" + (dir_ / "k.sec").string() +
        "'");
    std::ifstream pub(dir_ / "k.pub");
    std::string line;
    std::getline(pub, line);  // untrusted comment
    std::getline(pub, line);
    auto key = update::parse_public_key(line);
    EXPECT_TRUE(key) << line;
    if (key) key_ = *key;
  }
  const update::PublicKey& key() const { return key_; }
  std::string sign(const std::string& bytes, const std::string& comment) const {
    write_file(dir_ / "payload", bytes);
    run("minisign -S -s '" + (dir_ / "k.sec").string() + "' -m '" + (dir_ / "payload").string() +
        "' -t '" + comment + "'");
    return read_file(dir_ / "payload.minisig");
  }
  // A signature with minisign's own trusted comment ("timestamp:<t>\tfile:<name>...", no
  // version), of the legacy kind when asked (the whole file signed instead of its digest).
  std::string sign_with_defaults(const std::string& bytes, const std::string& file_name,
                                 bool legacy) const {
    fs::path payload = dir_ / file_name;
    write_file(payload, bytes);
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir_ / "k.sec").string() +
        "' -m '" + payload.string() + "'");
    return read_file(dir_ / (file_name + ".minisig"));
  }

 private:
  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
  }
  fs::path dir_;
  update::PublicKey key_;
};

class UpdateInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "tmp");
    env.set("TMPDIR", (root.path() / "tmp").string())
        .set("no_proxy", "127.0.0.1")
        .set("http_proxy", std::nullopt);
    environment.trusted_keys = {signer.key()};
    environment.running_version = "1.0.0";
    environment.cache_home = root.path() / "cache";
    environment.start = &start_detached;
  }
  void TearDown() override {
    // Nothing is ever written to the shared temporary folder.
    EXPECT_TRUE(fs::is_empty(root.path() / "tmp"));
  }
  static std::size_t entries_below(const fs::path& dir) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(dir, ec),
                                                  fs::recursive_directory_iterator()));
  }
  fs::path updates_dir() const { return root.path() / "cache" / folders_id() / "updates"; }
  static std::string folders_id() { return "com.brannock.quillmoor-canvas"; }
  void serve(const std::string& path, const std::string& bytes,
             std::optional<std::string> signature) {
    server.enqueue("GET", path, MockReply::text(200, bytes));
    if (signature) server.enqueue("GET", path + ".minisig", MockReply::text(200, *signature));
  }
  std::string install_error(const std::string& path) {
    auto result = update::install_update(server.origin() + path, environment);
    EXPECT_FALSE(result) << path;
    return result ? std::string() : result.error();
  }

  test::TempDir root;
  test::ScopedEnv env;
  MockHttpServer server;
  Signer signer{root.path() / "keys"};
  update::InstallerEnvironment environment;
};

// A bare program name (the opener) is found on the absolute entries of PATH only: a program of the
// same name in the working folder is never started, whatever PATH says.
TEST(DetachedStart, ABareNameIsLookedUpOnTheAbsolutePathEntriesOnly) {
  test::TempDir root;
  const fs::path ran = root.path() / "ran";
  for (const auto& [folder, mark] : {std::pair{"bin", "path"}, {"work", "working-folder"}}) {
    fs::create_directories(root.path() / folder);
    const fs::path tool = root.path() / folder / "quillmoor-test-tool";
    write_file(tool, std::string("#!/bin/sh\necho ") + mark + " > '" + ran.string() + "'\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
  struct RestoreWorkingFolder {
    fs::path folder = fs::current_path();
    ~RestoreWorkingFolder() { fs::current_path(folder); }
  } restore;
  fs::current_path(root.path() / "work");
  test::ScopedEnv env;

  env.set("PATH", ".::work:" + (root.path() / "bin").string());
  auto started = start_detached("quillmoor-test-tool", {});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(test::eventually([&] { return !read_file(ran).empty(); }));
  EXPECT_EQ(read_file(ran), "path\n");

  env.set("PATH", ".::work");
  auto refused = start_detached("quillmoor-test-tool", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No such file or directory (os error 2)");
}

TEST_F(UpdateInstallerTest, AVerifiedAppImageIsStartedAndNotWaitedFor) {
  fs::path marker = root.path() / "started";
  std::string script = "#!/bin/sh\necho $$ > '" + marker.string() + "'\nexec sleep 5\n";
  serve("/d/x.AppImage", script, signer.sign(script, "file:x.AppImage version:1.2.0"));

  auto started = update::install_update(server.origin() + "/d/x.AppImage", environment);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(test::eventually([&] { return !read_file(marker).empty(); }));
  pid_t pid = std::stoi(read_file(marker));
  EXPECT_EQ(::kill(pid, 0), 0) << "the installer should still be running";
  ::kill(pid, SIGKILL);

  // The file is in a private folder of its own, executable by its owner only.
  std::vector<fs::path> folders{fs::directory_iterator(updates_dir()), fs::directory_iterator()};
  ASSERT_EQ(folders.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folders[0] / "x.AppImage").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(folders[0] / "x.AppImage"), script);
}

TEST_F(UpdateInstallerTest, ADebianPackageGoesToTheOpener) {
  fs::path opener = root.path() / "opener";
  fs::path seen = root.path() / "opened";
  write_file(opener, "#!/bin/sh\necho \"$1\" > '" + seen.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);
  environment.opener = opener.string();
  std::string package = "not really a package";
  serve("/q.deb", package, signer.sign(package, "timestamp:1\tfile:q.deb\tversion:2.0.0"));
  auto started = update::install_update(server.origin() + "/q.deb", environment);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(seen) && !read_file(seen).empty(); }));
  std::string path = read_file(seen);
  EXPECT_TRUE(path.starts_with(updates_dir().string())) << path;
  EXPECT_TRUE(path.ends_with("/q.deb\n")) << path;
}

TEST_F(UpdateInstallerTest, NothingStartsWithoutAGoodSignature) {
  Signer stranger(root.path() / "stranger");
  fs::path marker = root.path() / "started";
  std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  std::string good = signer.sign(script, "file:x.AppImage version:1.2.0");

  serve("/tampered/x.AppImage", script + "# changed\n", good);
  serve("/unsigned/x.AppImage", script, std::nullopt);
  serve("/stranger/x.AppImage", script, stranger.sign(script, "file:x.AppImage version:1.2.0"));
  serve("/renamed/y.AppImage", script, good);
  serve("/old/x.AppImage", script, signer.sign(script, "file:x.AppImage version:1.0.0"));
  serve("/garbled/x.AppImage", script, "untrusted comment: x\nnot base64\n");
  serve("/legacy/x.AppImage", script, signer.sign_with_defaults(script, "x.AppImage", true));
  serve("/unversioned/x.AppImage", script, signer.sign_with_defaults(script, "x.AppImage", false));
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/tampered/x.AppImage", "installer failed verification: signature is invalid"},
      {"/unsigned/x.AppImage", "installer failed verification: no signature"},
      {"/stranger/x.AppImage", "installer failed verification: signed by an untrusted key"},
      {"/renamed/y.AppImage", "installer failed verification: signed for another file"},
      {"/old/x.AppImage", "installer failed verification: not newer than the running version"},
      {"/garbled/x.AppImage", "installer failed verification: signature is invalid"},
      {"/legacy/x.AppImage", "installer failed verification: legacy signatures are not accepted"},
      {"/unversioned/x.AppImage",
       "installer failed verification: the trusted comment names no version"},
      {"/missing.AppImage", "download returned status 404 Not Found"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_error(c.path), c.error);
  // A refused download does not stay behind, nor does its folder.
  EXPECT_EQ(entries_below(updates_dir()), 0u);

  // A download that passed its checks but could not be started is removed too.
  serve("/good/x.AppImage", script, good);
  environment.start = [](const std::string&, const std::vector<std::string>&) {
    return std::expected<void, std::string>(std::unexpected("no such program"));
  };
  EXPECT_EQ(install_error("/good/x.AppImage"), "failed to launch installer: no such program");
  EXPECT_EQ(entries_below(updates_dir()), 0u);
  // Nothing may start the installer behind the failed launch either: a sleep, since what is
  // checked is that its marker does not appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker));
}

// "Newer" is the precedence of semantic versions: numeric pre-release identifiers compare by
// value, below words, and a longer list of identifiers follows the shorter one it begins with.
TEST_F(UpdateInstallerTest, NewerFollowsThePrecedenceOfSemanticVersions) {
  struct Case {
    const char* running;
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.0-rc.9", "1.2.0-rc.10", true},
      {"1.2.0-rc.10", "1.2.0-rc.9", false},
      {"1.2.0-2", "1.2.0-10", true},
      {"1.2.0-alpha.beta", "1.2.0-alpha.1", false},
      {"1.2.0-rc", "1.2.0-rc.1", true},
      {"1.2.0-rc.1", "1.2.0-rc", false},
      {"1.2.0-beta", "1.2.0-alpha.9", false},
      {"1.2.0-rc.1", "1.2.0", true},
      {"1.2.0", "1.2.0-rc.2", false},
      {"1.2.0+1", "1.2.0+2", false},
      {"1.9.0", "1.10.0", true},
      {"1.2.0-rc.1", "1.2.0-rc.1", false},
  };
  std::size_t started = 0;
  environment.start = [&](const std::string&, const std::vector<std::string>&) {
    ++started;
    return std::expected<void, std::string>();
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = "/v" + std::to_string(i) + "/x.AppImage";
    serve(path, "bytes", signer.sign("bytes", std::string("file:x.AppImage version:") + c.offered));
    environment.running_version = c.running;
    const std::size_t before = started;
    auto installed = update::install_update(server.origin() + path, environment);
    EXPECT_EQ(
        installed ? "started" : installed.error(),
        c.newer ? "started" : "installer failed verification: not newer than the running version")
        << c.running << " -> " << c.offered;
    EXPECT_EQ(started - before, c.newer ? 1u : 0u) << c.running << " -> " << c.offered;
  }
}

// The name and the keys are judged before anything is fetched.
TEST_F(UpdateInstallerTest, WhatNeedsNoBytesIsRefusedBeforeTheDownload) {
  serve("/setup.exe", "MZ", "signature");
  serve("/d/", "bytes", "signature");
  serve("/keyless/x.AppImage", "bytes", "signature");
  EXPECT_EQ(install_error("/setup.exe#top"), "unsupported installer format: setup.exe#top");
  EXPECT_EQ(install_error("/d/"), "unsupported installer format: installer");
  environment.trusted_keys.clear();
  EXPECT_EQ(install_error("/keyless/x.AppImage"), "installer failed verification: no trusted key");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(updates_dir()));
}

TEST_F(UpdateInstallerTest, PlantedLinksAreNotFollowed) {
  std::string script = "#!/bin/sh\n";
  serve("/x.AppImage", script, signer.sign(script, "file:x.AppImage version:1.2.0"));
  fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep", "unchanged");
  for (fs::path planted : {root.path() / "cache" / folders_id(), updates_dir()}) {
    fs::remove_all(root.path() / "cache");
    fs::create_directories(planted.parent_path());
    fs::create_directory_symlink(elsewhere, planted);
    EXPECT_TRUE(install_error("/x.AppImage").starts_with("failed to write installer file: "))
        << planted;
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(elsewhere / "keep"), "unchanged");
  }
}

}  // namespace
}  // namespace velmora
