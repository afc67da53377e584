#pragma once
// The capability of a session: its token and its expiry.
#include <cstdint>
#include <string>

#include "commands/external_agent/protocol/limits.hpp"

namespace velmora::agent {

// Two new random version-4 UUIDs in their 32-digit form: 64 lower-case hex digits. A credential:
// compare it only in constant time and never put it in events, replies or logs.
std::string new_capability_token();

// created + 12 hours, saturating at the largest value.
std::uint64_t session_expiry(std::uint64_t created_at_millis);

}  // namespace velmora::agent
