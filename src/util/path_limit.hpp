#pragma once
// What the system cannot take as a path. Every call that takes one refuses a path of PATH_MAX
// bytes or more (the limit counts the NUL that ends it) with ENAMETOOLONG, and every call reads a
// path only up to its first NUL byte, so that "/tmp/v.json\0.txt" names /tmp/v.json. A text that
// names a local file is judged by path_text_fault before it is copied, converted or used in any
// other way: an over-long text costs no more than a look at its length, and a text holding a NUL
// never reaches the system, which would act on another file than the one named.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

// The readers' words for a path that holds a NUL byte.
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

enum class PathTextFault {
  OverLong,  // too long for the system
  NulByte,   // holds a NUL byte
};

// True when the system would refuse `path`, used as it is, for its length.
constexpr bool is_over_long_path(std::string_view path) {
  return path.size() > kMaxPathBytes;
}

// Why `path` cannot be handed to the system as it is, or nothing. The length is judged first, so
// that an over-long text is never looked through.
constexpr std::optional<PathTextFault> path_text_fault(std::string_view path) {
  if (is_over_long_path(path)) return PathTextFault::OverLong;
  if (path.find('\0') != std::string_view::npos) return PathTextFault::NulByte;
  return std::nullopt;
}

// The system's description of the refusal for length, strerror(ENAMETOOLONG): "File name too
// long".
inline std::string over_long_path_text() {
  return std::strerror(ENAMETOOLONG);
}

// The refusal in plain words: "File name too long", or kNulInPathText.
inline std::string path_fault_text(PathTextFault fault) {
  if (fault == PathTextFault::NulByte) return std::string(kNulInPathText);
  return over_long_path_text();
}

// The refusal as a failed system call is worded where the error number is shown: "File name too
// long (os error 36)"; a NUL byte is no system error and has its plain words.
inline std::string path_fault_os_text(PathTextFault fault) {
  if (fault == PathTextFault::NulByte) return std::string(kNulInPathText);
  return over_long_path_text() + " (os error " + std::to_string(ENAMETOOLONG) + ")";
}

// path_text_fault worded by path_fault_text, or nothing when `path` may be handed to the system.
inline std::optional<std::string> path_text_refusal(std::string_view path) {
  if (auto fault = path_text_fault(path)) return path_fault_text(*fault);
  return std::nullopt;
}

}  // namespace velmora
