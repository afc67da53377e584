/*
 * Opens the broker's listening socket and reports where it can be reached. The port is known only
 * after binding, so the returned address is read back from the socket.
 */
#include "commands/external_agent/broker/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "commands/external_agent/protocol/limits.hpp"

namespace velmora::agent {

std::expected<LoopbackListener, std::string> bind_loopback_broker() {
  // Reads errno when called, so it has to run directly after the call that failed.
  auto bind_error = [] {
    return std::unexpected("failed to bind loopback broker: " + process::os_error_text(errno));
  };
  process::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return bind_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system to pick a free port, which getsockname reveals below.
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), kBrokerBacklog) != 0)
    return bind_error();
  // F_SETFL replaces the status flags, so the current ones are fetched and kept.
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected("failed to configure loopback broker: " + process::os_error_text(errno));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return std::unexpected("failed to read loopback broker address: " +
                           process::os_error_text(errno));
  if (bound.sin_family != AF_INET || (ntohl(bound.sin_addr.s_addr) >> 24) != 127)
    return std::unexpected(std::string("external Agent broker must bind to loopback"));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
  return LoopbackListener{std::move(socket), BrokerAddress{text, ntohs(bound.sin_port)}};
}

}  // namespace velmora::agent
