#pragma once
// The broker's limits (protocol/limits.hpp) and the clock it reads, one value per state. The
// defaults are the product's; tests shorten the waits or stand in for the clock and for the peer's
// address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "commands/external_agent/protocol/limits.hpp"

namespace velmora::agent {

struct BrokerTuning {
  std::chrono::milliseconds approval_wait = kApprovalWait;
  std::chrono::milliseconds request_read_limit = kMaxRequestReadTime;
  std::size_t max_unread_connections = kMaxUnreadBrokerConnections;
  std::size_t max_waiting_calls_per_session = kMaxWaitingCallsPerSession;
  // Milliseconds since the Unix epoch, for capability expiry; empty: the system clock.
  std::function<std::uint64_t()> clock;
  // The address the accept loop judges, given the peer's numeric address; empty: unchanged.
  std::function<std::string(std::string)> peer_address;
};

}  // namespace velmora::agent
