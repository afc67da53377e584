/*
 * Runs the installed tinyproxy as a child process: the constructor writes a configuration, spawns
 * the program and waits until its port accepts connections, and the destructor ends and reaps it.
 * Requests are counted from the log the proxy writes into the same temporary folder, so a count
 * covers what has been logged by then.
 */
#include "support/tinyproxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::test {
namespace {

constexpr const char* kProgram = "/usr/bin/tinyproxy";

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Tinyproxy::Tinyproxy() {
  if (::access(kProgram, X_OK) != 0) {
    // `pid_` stays -1 on this path, so `running()` is false and the destructor has no process to
    // stop.
    ADD_FAILURE() << "tinyproxy is not installed (scripts/setup installs it)";
    return;
  }
  port_ = unused_loopback_port();
  auto config = dir_.path() / "tinyproxy.conf";
  std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogFile \"" << (dir_.path() / "proxy.log").string()
                        << "\"\nLogLevel Info\n";
  std::string config_path = config.string();
  // The -d option keeps tinyproxy in the foreground, so the spawned process id remains the proxy's
  // own.
  char* argv[] = {const_cast<char*>(kProgram), const_cast<char*>("-d"), const_cast<char*>("-c"),
                  config_path.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "tinyproxy could not be started";
    return;
  }
  pid_ = pid;
  // Up to 100 tries 50 ms apart, so about five seconds for the proxy to start listening.
  for (int i = 0; i < 100 && !accepts(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!accepts(port_)) ADD_FAILURE() << "tinyproxy did not come up on port " << port_;
}

Tinyproxy::~Tinyproxy() {
  // kill with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Tinyproxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int Tinyproxy::requests_for(const std::string& text) const {
  std::ifstream log(dir_.path() / "proxy.log");
  std::string line;
  int count = 0;
  while (std::getline(log, line))
    if (line.find("Request") != std::string::npos && line.find(text) != std::string::npos) ++count;
  return count;
}

}  // namespace velmora::test
