#include "util/time.hpp"

namespace velmora {

std::optional<std::int64_t> unix_millis_at(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  // The clock counts in a unit no coarser than a millisecond in a 64-bit integer, so its
  // milliseconds always fit.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::optional<std::int64_t> unix_millis_now() {
  return unix_millis_at(std::chrono::system_clock::now());
}

std::int64_t now_unix_millis() {
  return unix_millis_now().value_or(0);
}

std::int64_t now_unix_seconds() {
  return now_unix_millis() / 1000;
}

}  // namespace velmora
