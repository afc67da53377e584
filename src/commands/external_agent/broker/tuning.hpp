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
// Connections that have not yet sent their whole request line, whoever opened them: past this
// the oldest of them is closed, so idle connections cannot keep an agent's request out.
inline constexpr std::size_t kMaxUnreadBrokerConnections = 64;
// Tool calls of one session that may wait for the interface at once; the next one is refused,
// so one agent cannot hold the broker for the others.
inline constexpr std::size_t kMaxWaitingCallsPerSession = 32;

struct BrokerTuning {
  std::chrono::milliseconds approval_wait = kApprovalWait;
  std::chrono::milliseconds request_read_limit = kRequestReadLimit;
  std::size_t max_unread_connections = kMaxUnreadBrokerConnections;
  std::size_t max_waiting_calls_per_session = kMaxWaitingCallsPerSession;
  // Milliseconds since the Unix epoch, for capability expiry; empty: the system clock.
  std::function<std::uint64_t()> clock;
  // The address the accept loop judges, given the peer's numeric address; empty: unchanged.
  std::function<std::string(std::string)> peer_address;
};

}  // namespace velmora::agent
