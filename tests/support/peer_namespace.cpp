#include "support/peer_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::test {
namespace {

// The caller's end of the link and the one address it sends from.
constexpr const char* kCallerDevice = "vpeer0";
constexpr const char* kPeerDevice = "vpeer1";
constexpr const char* kCallerAddress = "10.99.0.1";

}  // namespace

PeerNamespace::PeerNamespace(std::vector<std::string> addresses) {
  // A thread of its own unshares, so the caller's threads stay where they are.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) == 0)
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (fd_ < 0) return;
  const std::string peer_path =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  std::string here = std::string("ip link set lo up && ip link add ") + kCallerDevice +
                     " type veth peer name " + kPeerDevice + " netns " + peer_path +
                     " && ip addr add " + kCallerAddress + "/32 dev " + kCallerDevice +
                     " && ip link set " + kCallerDevice + " up";
  std::string there = std::string("ip link set lo up && ip link set ") + kPeerDevice +
                      " up && ip route add " + kCallerAddress + "/32 dev " + kPeerDevice;
  for (const auto& address : addresses) {
    here += " && ip route add " + address + "/32 dev " + kCallerDevice;
    there += " && ip addr add " + address + "/32 dev " + kPeerDevice;
  }
  if (std::system(here.c_str()) != 0) return;
  bool configured = false;
  std::thread([&] { configured = join() && std::system(there.c_str()) == 0; }).join();
  ok_ = configured;
}

PeerNamespace::~PeerNamespace() {
  if (fd_ >= 0) ::close(fd_);
}

bool PeerNamespace::join() const {
  return fd_ >= 0 && ::setns(fd_, CLONE_NEWNET) == 0;
}

}  // namespace velmora::test
