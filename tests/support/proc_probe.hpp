#pragma once
// Looks at processes through /proc, for tests of child-process handling.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Killing is asynchronous: gives a killed process a moment to end.
inline bool process_gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && !process_gone(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return process_gone(pid);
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

// One open descriptor of a process: its number, what it points at ("socket:[1234]",
// "/dev/null") and its flags as /proc/<pid>/fdinfo shows them (O_CLOEXEC among them).
struct OpenDescriptor {
  int fd = -1;
  std::string target;
  unsigned long flags = 0;
  bool close_on_exec() const { return (flags & 02000000UL) != 0; }
};

// The open descriptors of a process (none when it is gone or may not be looked at).
inline std::vector<OpenDescriptor> open_descriptors(pid_t pid) {
  std::vector<OpenDescriptor> found;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
    OpenDescriptor d;
    d.fd = std::stoi(entry.path().filename().string());
    std::error_code link_ec;
    d.target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec) continue;  // closed meanwhile
    std::ifstream info(proc / "fdinfo" / std::to_string(d.fd));
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("flags:")) d.flags = std::stoul(line.substr(6), nullptr, 8);
    found.push_back(std::move(d));
  }
  return found;
}

// One TCP socket of this machine's network namespace, as /proc/net/tcp and tcp6 list it.
struct TcpSocket {
  enum State { Established = 1, SynSent = 2, SynReceived = 3, Listening = 10 };
  int local_port = 0, remote_port = 0;
  int state = 0;
  // Bytes that arrived and were not read yet; of a listener, the connections waiting to be
  // accepted.
  unsigned long receive_queue = 0;
  std::string inode;  // "0" while no process holds it: not accepted yet, or closed and finishing
};

inline std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> found;
  auto port_of = [](const std::string& address) {
    auto colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto colon = queues.find(':');
      if (inode.empty() || colon == std::string::npos) continue;
      found.push_back({port_of(local), port_of(remote), std::stoi(state, nullptr, 16),
                       std::stoul(queues.substr(colon + 1), nullptr, 16), inode});
    }
  }
  return found;
}

// The "socket:[inode]" targets of the TCP sockets on this machine's namespace whose local port is
// `port`: a server's listener and the connections it accepted (not its clients' ends).
inline std::set<std::string> tcp_sockets_on_port(int port) {
  std::set<std::string> found;
  for (const auto& socket : tcp_sockets())
    if (socket.local_port == port && socket.inode != "0")
      found.insert("socket:[" + socket.inode + "]");
  return found;
}

// True when the server listening on `port` has taken every connection made to it so far: none
// waits for its handshake or to be accepted, and whatever each one sent has been read.
inline bool server_took_every_connection(int port) {
  for (const auto& socket : tcp_sockets()) {
    if (socket.remote_port == port && socket.state == TcpSocket::SynSent) return false;
    if (socket.local_port != port) continue;
    if (socket.state == TcpSocket::Listening && socket.receive_queue > 0) return false;
    if (socket.state == TcpSocket::SynReceived) return false;
    if (socket.state == TcpSocket::Established && (socket.inode == "0" || socket.receive_queue > 0))
      return false;
  }
  return true;
}

// True when no process holds the server end of the connection from the client port `client` to
// `port` any more: the server has closed it.
inline bool server_let_go(int port, int client) {
  for (const auto& socket : tcp_sockets())
    if (socket.local_port == port && socket.remote_port == client && socket.inode != "0")
      return false;
  return true;
}

// The pids of this process's children whose command name starts with `prefix`.
inline std::vector<pid_t> children_named(std::string_view prefix) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 ||
        ppid != ::getpid() || state == 'Z')
      continue;
    if (std::string_view(line).substr(open + 1, close - open - 1).starts_with(prefix))
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), of this process by default; -1 when
// the process or the line is not there.
inline long status_kib(std::string_view field, pid_t pid = ::getpid()) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace velmora::test
