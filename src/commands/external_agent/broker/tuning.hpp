#pragma once
// The broker's limits and the clock it reads, one value per state. The defaults are the product's;
// tests shorten the waits or stand in for the clock and for the peer's address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::agent {

inline constexpr std::chrono::milliseconds kApprovalWait{600'000};
// A connection that has not sent its whole request line by then is closed without a reply.
inline constexpr std::chrono::milliseconds kRequestReadLimit{10'000};
// Connections served at once; further ones wait in the listener's queue until one ends.
inline constexpr std::size_t kMaxBrokerConnections = 256;

struct BrokerTuning {
  std::chrono::milliseconds approval_wait = kApprovalWait;
  std::chrono::milliseconds request_read_limit = kRequestReadLimit;
  std::size_t max_connections = kMaxBrokerConnections;
  // Milliseconds since the Unix epoch, for capability expiry; empty: the system clock.
  std::function<std::uint64_t()> clock;
  // The address the accept loop judges, given the peer's numeric address; empty: unchanged.
  std::function<std::string(std::string)> peer_address;
};

}  // namespace velmora::agent
