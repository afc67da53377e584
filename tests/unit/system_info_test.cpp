// The description of the running system: os-release parsing, the fallbacks, and the command.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "platform/host_description.hpp"
#include "support/harness.hpp"

namespace velmora::system_info {
namespace {

namespace fs = std::filesystem;

TEST(OsRelease, ParsesShellLikeAssignments) {
  auto values = parse_os_release(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=12\r\n"
      "QUOTED=\"a \\\"b\\\" \\\\c\"\n"
      "not a line\n"
      "=nothing\n");
  EXPECT_EQ(values["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(values["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(values["VERSION_ID"], "12");
  EXPECT_EQ(values["QUOTED"], "a \"b\" \\c");
  EXPECT_EQ(values.count("not a line"), 0u);
  EXPECT_EQ(values.size(), 4u);
}

TEST(RuntimeSystemInfo, ValuesAndFallbacks) {
  test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  };
  const KernelInfo kernel{"6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"};
  struct Case {
    std::vector<fs::path> files;
    std::optional<KernelInfo> kernel;
    RuntimeSystemInfo expected;
  };
  const Case cases[] = {
      {{file("full", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=Debian\nVERSION_ID=\"12\"\n")},
       kernel,
       {"Debian GNU/Linux 12", "6.1.0-18-amd64", "12"}},
      {{file("name-only", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"  \"\n")},
       kernel,
       {"Arch Linux", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"}},
      // The first file that can be read is used, even when it says little.
      {{dir.path() / "missing", file("empty", ""), file("second", "NAME=Other\n")},
       kernel,
       {"Linux", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"}},
      {{dir.path() / "missing", file("usr-lib", "NAME=Fallback\n")},
       kernel,
       {"Fallback", "6.1.0-18-amd64", kernel.version}},
      // Text that is not UTF-8 counts as not found.
      {{file("latin1", "PRETTY_NAME=\"Caf\xe9 OS\"\nVERSION_ID=1\n")},
       KernelInfo{" ", "\xff"},
       {"Linux", "unknown", "1"}},
      {{dir.path() / "missing"}, KernelInfo{"", ""}, {"Linux", "unknown", "unknown"}},
  };
  for (const auto& c : cases) {
    auto info = describe_runtime_system({c.files, c.kernel});
    EXPECT_EQ(info.os_name, c.expected.os_name);
    EXPECT_EQ(info.os_version, c.expected.os_version);
    EXPECT_EQ(info.os_build, c.expected.os_build);
  }
}

// What the machine says about itself, read here without the code under test: the first
// os-release file with the shell quotes taken off, and the uname program's answers.
std::string run_program(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::map<std::string, std::string> read_os_release_independently() {
  for (const char* name : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(name);
    if (!in) continue;
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (value.find_first_not_of(" \t") != std::string::npos) values[line.substr(0, eq)] = value;
    }
    return values;
  }
  return {};
}

TEST(RuntimeSystemInfo, CommandAnswersThisMachine) {
  auto app = test::TestApp::create();
  auto reply = app->call("get_runtime_system_info", Json(nullptr));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::vector<std::string> keys;
  for (auto it = reply.value.begin(); it != reply.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"osName", "osVersion", "osBuild"}));

  auto os = read_os_release_independently();
  const std::string release = run_program("uname -r");
  ASSERT_FALSE(release.empty());
  std::string name = os.count("PRETTY_NAME") ? os["PRETTY_NAME"]
                     : os.count("NAME")      ? os["NAME"]
                                             : "Linux";
  std::string build = os.count("VERSION_ID") ? os["VERSION_ID"] : run_program("uname -v");
  EXPECT_EQ(reply.value["osName"], name);
  EXPECT_EQ(reply.value["osVersion"], release);
  EXPECT_EQ(reply.value["osBuild"], build);
}

}  // namespace
}  // namespace velmora::system_info
