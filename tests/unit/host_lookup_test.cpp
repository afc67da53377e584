// Name lookup with the system's resolver.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "network/host_lookup.hpp"
#include "support/child_process.hpp"

namespace velmora::network {
namespace {

TEST(HostLookup, NumericHosts) {
  // Numeric hosts only: no lookup leaves the machine.
  EXPECT_EQ(resolve_with_system("127.0.0.1", 443), (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(resolve_with_system("0:0::1", 443), (std::vector<std::string>{"::1"}));
}

// In a network namespace of its own with its own /etc/hosts: a name listed twice per address
// gives each address once, and a name the file lacks fails with the resolver's code.
TEST(HostLookupNamespace, NamesFromTheHostsFile) {
  auto result = test::run_in_child([]() -> int {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    auto hosts = std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(::getpid()));
    std::ofstream(hosts) << "127.0.0.1 twice.test\n::1 twice.test\n127.0.0.1 twice.test\n"
                         << "::1 twice.test\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 77;
    auto found = resolve_with_system("twice.test", 80);
    std::filesystem::remove(hosts);
    EXPECT_TRUE(found);
    if (found) {
      std::vector<std::string> sorted = *found;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, (std::vector<std::string>{"127.0.0.1", "::1"}));
    }
    auto missing = resolve_with_system("missing.test", 80);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_NE(missing.error().code, 0);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (result.exit_code == 77) GTEST_SKIP() << "no network namespace here (needs root)";
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
}

}  // namespace
}  // namespace velmora::network
