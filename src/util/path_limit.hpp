#pragma once
// The system's limit on the length of a path: every call that takes one refuses a path of
// PATH_MAX bytes or more (the limit counts the NUL that ends it) with ENAMETOOLONG. A text that
// names a local file is measured against it before it is copied or converted, so that an
// over-long text costs no more than a look at its length, and is refused in the system's words.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

// True when the system would refuse `path`, used as it is, for its length.
constexpr bool is_over_long_path(std::string_view path) {
  return path.size() > kMaxPathBytes;
}

// The system's description of that refusal, strerror(ENAMETOOLONG): "File name too long".
inline std::string over_long_path_text() {
  return std::strerror(ENAMETOOLONG);
}

}  // namespace velmora
