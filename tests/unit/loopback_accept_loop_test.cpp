#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "network/loopback_accept_loop.hpp"
#include "platform/process/process_tree.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"
#include "support/loopback_line.hpp"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackAcceptLoop, UnprovenConnectionsCloseTheOldestPastTheLimit) {
  std::vector<std::string> closed;
  UnprovenConnections unproven(2);
  auto add = [&](std::string name) {
    return unproven.add([&closed, name] { closed.push_back(name); });
  };
  add("a");
  auto b = add("b");
  add("c");  // three: the oldest goes
  EXPECT_EQ(closed, std::vector<std::string>{"a"});
  unproven.proven(b);  // no longer counted, so never closed
  add("d");
  add("e");
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "c"}));
  unproven.proven(b);  // again: nothing happens
  EXPECT_EQ(unproven.size(), 2u);
  EXPECT_TRUE(unproven.close_oldest());
  EXPECT_TRUE(unproven.close_oldest());
  EXPECT_FALSE(unproven.close_oldest());
  EXPECT_EQ(closed, (std::vector<std::string>{"a", "c", "d", "e"}));

  // With no room at all a connection closes itself as it is counted; a close may end another
  // connection's count from inside (the lock is not held).
  UnprovenConnections none(0);
  bool self_closed = false;
  std::uint64_t id = 0;
  id = none.add([&] {
    self_closed = true;
    none.proven(id);
  });
  EXPECT_TRUE(self_closed);
  EXPECT_EQ(none.size(), 0u);
}

// A client socket made while descriptors are left, connected later.
process::UniqueFd unconnected_socket() {
  return process::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool connect_to(const process::UniqueFd& fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// True when the server closed the connection: the client reads its end.
bool closed_by_server(const process::UniqueFd& fd) {
  timeval wait{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c;
  return ::recv(fd.get(), &c, 1, 0) == 0;
}

// A listener on its own I/O thread whose owner counts every connection as unproven, keeps the
// ones the test calls proven in a list of its own, and gives up the oldest of those to make room.
struct Owner {
  Owner() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    LoopbackAcceptLoop::Hooks hooks;
    hooks.serve = [this](tcp::socket socket) {
      std::lock_guard lock(mutex);
      auto index = sockets.size();
      sockets.push_back(std::make_unique<tcp::socket>(std::move(socket)));
      ids.push_back(unproven->add([this, index] { sockets[index]->close(); }));  // I/O thread
    };
    hooks.make_room = [this] {
      std::lock_guard lock(mutex);
      if (proven.empty()) return false;
      sockets[proven.front()]->close();
      proven.pop_front();
      return true;
    };
    listener = std::make_shared<LoopbackAcceptLoop>(std::move(acceptor), unproven, std::move(hooks),
                                                    "test server", "velmora_lib::test");
    listener->start();
    thread = std::thread([this] { io.run(); });
  }
  ~Owner() {
    asio::post(io, [this] {
      listener->stop();
      std::lock_guard lock(mutex);
      for (auto& s : sockets) s->close();
    });
    thread.join();
  }
  std::size_t accepted() {
    std::lock_guard lock(mutex);
    return sockets.size();
  }
  bool wait_accepted(std::size_t n, std::chrono::milliseconds within = 30s) {
    return test::eventually([&] { return accepted() >= n; }, within);
  }
  bool open(std::size_t index) {
    std::lock_guard lock(mutex);
    return sockets[index]->is_open();
  }
  // The connection accepted `index`th shows a request; `make_room` may give it up.
  void prove(std::size_t index, bool offered) {
    std::lock_guard lock(mutex);
    unproven->proven(ids[index]);
    if (offered) proven.push_back(index);
  }

  asio::io_context io;
  std::shared_ptr<UnprovenConnections> unproven = std::make_shared<UnprovenConnections>(100);
  std::shared_ptr<LoopbackAcceptLoop> listener;
  int port = 0;
  std::mutex mutex;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::vector<std::uint64_t> ids;
  std::deque<std::size_t> proven;
  std::thread thread;
};

// Out of descriptors with a client waiting, the listener closes the oldest connection that has
// shown no request, else the one its owner gives up, and accepts the client in its place; with
// nothing to close it keeps trying until a descriptor is free.
TEST(LoopbackAcceptLoop, OutOfDescriptorsMakesRoomOrWaitsForIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own (a pipe for its memory checks), so under
  // them a process without a free descriptor reports faults that are not there.
  GTEST_SKIP() << "a process without free descriptors is no fair test under the sanitizers";
#endif
  std::atomic<bool> warned = false;
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    if (level == log::Level::Warn &&
        line.find("test server accept failed, retrying") != std::string_view::npos)
      warned = true;
  });
  auto retrying = [&] { return warned.load(); };
  Owner owner;
  auto a = test::connect_loopback(owner.port);
  auto b = test::connect_loopback(owner.port);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(owner.wait_accepted(2));
  owner.prove(1, true);  // b has shown a request
  auto c = unconnected_socket(), d = unconnected_socket(), e = unconnected_socket();
  ASSERT_TRUE(c && d && e);
  {
    test::DescriptorLimit limit;
    limit.exhaust();
    ASSERT_TRUE(connect_to(c, owner.port));
    ASSERT_TRUE(owner.wait_accepted(3));
    EXPECT_TRUE(closed_by_server(a));  // the oldest unproven connection made room
    // With no client waiting nothing more is closed, not even the client just let in: a sleep,
    // since what is checked is that nothing happens.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(owner.open(2));

    owner.prove(2, false);  // c has shown a request and is not offered: nothing unproven is left
    ASSERT_TRUE(connect_to(d, owner.port));
    ASSERT_TRUE(owner.wait_accepted(4));
    EXPECT_TRUE(closed_by_server(b));  // the owner's offer made room

    owner.prove(3, false);  // nothing left to close at all
    ASSERT_TRUE(connect_to(e, owner.port));
    // The loop tries, finds nothing to close and says it will try again; e waits meanwhile.
    ASSERT_TRUE(test::eventually([&] { return retrying(); })) << "the loop did not try to accept e";
    EXPECT_EQ(owner.accepted(), 4u);
    limit.restore();
    ASSERT_TRUE(owner.wait_accepted(5, 30s));  // accepted once a descriptor is free
    EXPECT_TRUE(owner.open(3) && owner.open(4));
  }
}

}  // namespace
}  // namespace velmora::net
