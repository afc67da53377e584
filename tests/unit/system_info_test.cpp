// The description of the running system: os-release parsing, the fallbacks, and the command.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/system_info.hpp"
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

TEST(RuntimeSystemInfo, CommandAnswersThisMachine) {
  auto app = test::TestApp::create();
  auto reply = app->call("get_runtime_system_info", Json(nullptr));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  std::vector<std::string> keys;
  for (auto it = reply.value.begin(); it != reply.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"osName", "osVersion", "osBuild"}));

  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(reply.value["osVersion"], names.release);
  std::ifstream in("/etc/os-release");
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto values = parse_os_release(text);
    if (values.count("PRETTY_NAME")) {
      EXPECT_EQ(reply.value["osName"], values["PRETTY_NAME"]);
    }
    if (values.count("VERSION_ID")) {
      EXPECT_EQ(reply.value["osBuild"], values["VERSION_ID"]);
    }
  }
}

}  // namespace
}  // namespace velmora::system_info
