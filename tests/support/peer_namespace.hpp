#pragma once
// Another machine for a test that runs in a network namespace of its own (a forked child after
// unshare(CLONE_NEWNET), as root): a second namespace linked to the caller's by a pair of virtual
// Ethernet devices. The peer owns the IPv4 addresses it is given and the caller reaches them as a
// remote host's, not as its own; no traffic leaves the two namespaces.
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

class PeerNamespace {
 public:
  explicit PeerNamespace(std::vector<std::string> addresses);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // False when the namespace or its link could not be made (no privileges).
  bool ok() const { return ok_; }

  // Runs `make` on a thread that has joined the peer's namespace, so that the sockets it opens
  // (a server's listener) belong there, and answers what it made.
  template <class Make>
  auto make(Make make) -> decltype(make()) {
    decltype(make()) made{};
    std::thread([&] {
      if (join()) made = make();
    }).join();
    return made;
  }

 private:
  bool join() const;  // the calling thread enters the peer's namespace
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace velmora::test
