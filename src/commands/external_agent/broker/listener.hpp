#pragma once
// The broker's listening socket: TCP on 127.0.0.1 with a port the system chooses, non-blocking.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/process/process_tree.hpp"

namespace velmora::agent {

struct BrokerAddress {
  std::string ip;  // always a loopback address
  std::uint16_t port = 0;

  std::string to_string() const { return ip + ":" + std::to_string(port); }
};

struct LoopbackListener {
  process::UniqueFd socket;
  BrokerAddress address;
};

// The bound listener, or one of "failed to bind loopback broker: <OS error>", "failed to
// configure loopback broker: <OS error>", "failed to read loopback broker address: <OS error>",
// "external Agent broker must bind to loopback".
std::expected<LoopbackListener, std::string> bind_loopback_broker();

}  // namespace velmora::agent
