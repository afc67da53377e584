#pragma once
#include <cstdint>

namespace velmora {

// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
std::int64_t now_unix_millis();

}  // namespace velmora
