#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora {

// Milliseconds since the Unix epoch at `when` (the part of a millisecond left over is dropped);
// none for a time before the epoch. Callers decide what a clock before 1970 means for them.
std::optional<std::int64_t> unix_millis_at(std::chrono::system_clock::time_point when);
// The same for the system clock's time now.
std::optional<std::int64_t> unix_millis_now();

// Milliseconds since the Unix epoch now; 0 when the clock is before the epoch.
std::int64_t now_unix_millis();
// Whole seconds since the Unix epoch now; 0 when the clock is before the epoch.
std::int64_t now_unix_seconds();

}  // namespace velmora
