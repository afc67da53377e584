#pragma once
// Looks at processes through /proc, for tests of child-process handling.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace velmora::test {

// True when the process no longer runs: no /proc entry, or only a zombie left (an orphan whose
// reaper is slow still counts as ended).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// The pids of zombie children of this process.
inline std::set<pid_t> zombie_children() {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' &&
        ppid == ::getpid())
      found.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

}  // namespace velmora::test
