/*
 * Carries one request to the broker over a fresh TCP connection and turns the single reply line
 * into a value or an error text. The address is parsed and checked for loopback before a socket is
 * made, so the token is not sent to an address that fails the check. Failures at any step return
 * at once as text; nothing is retried except a connect interrupted by a signal.
 */
#include "commands/external_agent/broker/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/external_agent/broker/socket_address.hpp"
#include "commands/external_agent/protocol/jsonl_blocking.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "platform/process/process_tree.hpp"

namespace velmora::agent {
namespace {

std::expected<process::UniqueFd, std::string> connect_to(const SocketAddress& address) {
  // Large enough for either address family; whichever branch runs also sets the family that
  // socket() reads back below.
  sockaddr_storage storage{};
  socklen_t length;
  if (address.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  process::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // With no socket the loop is skipped and rc stays -1, so the error text comes from the errno
  // that socket() left.
  int rc = fd ? 0 : -1;
  while (fd &&
         (rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length)) != 0 &&
         errno == EINTR) {
  }
  if (rc != 0) return std::unexpected("broker connection failed: " + process::os_error_text(errno));
  return fd;
}

}  // namespace

std::expected<Json, std::string> call_agent_broker(const McpBridgeConfig& config, Json request) {
  auto address = parse_socket_address(config.broker_address);
  if (!address) return std::unexpected(std::string("invalid broker address"));
  if (!is_loopback(*address)) return std::unexpected(std::string("broker address is not loopback"));
  auto connection = connect_to(*address);
  if (!connection) return std::unexpected(connection.error());

  // Anything but an object is replaced by an empty one, because members are set by name next. A
  // token or sessionId the caller put in is overwritten by the config's.
  if (!request.is_object()) request = Json::object();
  request["token"] = config.capability_token;
  request["sessionId"] = config.session_id;
  std::string line = dump_json(sort_keys(request));
  line.push_back('\n');
  if (auto written = write_fully(connection->get(), line); !written)
    return std::unexpected(written.error());

  BlockingJsonlReader reader(connection->get(), kReplyBufferBytes, kMaxBrokerReplyLineBytes);
  auto record = reader.read_record();
  if (!record) return std::unexpected(record.error().message);
  // The read succeeded but held no record, which is reported apart from a read error.
  if (!*record) return std::unexpected(std::string("broker closed without a response"));
  auto reply = parse_json_text(**record);
  if (!reply) return std::unexpected(reply.error().message);
  if (reply->is_object()) {
    auto ok = reply->find("ok");
    // Only a boolean true counts as success: {"ok":true} gives null,
    // {"ok":false,"error":{"message":"x"}} gives the error "x", and {"ok":1} falls through to the
    // general text at the end.
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = reply->find("result");
      return result == reply->end() ? Json(nullptr) : *result;
    }
    auto error = reply->find("error");
    if (error != reply->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string())
        return std::unexpected(message->get<std::string>());
    }
  }
  return std::unexpected(std::string("Canvas broker rejected the request."));
}

}  // namespace velmora::agent
