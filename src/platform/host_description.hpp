#pragma once
// A description of the running operating system for error reports: the distribution's name from
// os-release, the kernel release and the distribution's version. Read without any child process.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::system_info {

struct RuntimeSystemInfo {
  std::string os_name;     // PRETTY_NAME, else NAME; "Linux" when neither is known
  std::string os_version;  // the kernel release (uname -r); "unknown"
  std::string os_build;    // VERSION_ID, else the kernel version; "unknown"
};

struct KernelInfo {
  std::string release;  // uname -r
  std::string version;  // uname -v
};

struct SystemInfoSources {
  // Read in order; the first file that can be read is used.
  std::vector<std::filesystem::path> os_release_files{"/etc/os-release", "/usr/lib/os-release"};
  // Nothing: ask uname(2).
  std::optional<KernelInfo> kernel;
};

// The variables of an os-release file: KEY=value lines, values optionally in single or double
// quotes (with backslash escapes inside double quotes); comments and malformed lines are skipped.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// Never fails: every value that cannot be found falls back as documented above. A value that
// is empty after trimming, or not valid UTF-8, counts as not found.
RuntimeSystemInfo describe_runtime_system(const SystemInfoSources& sources = {});

}  // namespace velmora::system_info
