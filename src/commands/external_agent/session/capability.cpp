#include "commands/external_agent/session/capability.hpp"

#include <limits>

#include "util/uuid.hpp"

namespace velmora::agent {
std::string new_capability_token() {
  return new_uuid_v4_simple() + new_uuid_v4_simple();
}

std::uint64_t session_expiry(std::uint64_t created_at_millis) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return created_at_millis > max - kSessionLifetimeMillis
             ? max
             : created_at_millis + kSessionLifetimeMillis;
}

}  // namespace velmora::agent
