#include "util/time.hpp"

#include <chrono>

namespace velmora {

std::int64_t now_unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace velmora
