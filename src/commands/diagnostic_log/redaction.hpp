#pragma once
// Scrubbing of diagnostic log lines before they are shown: data URLs, long Base64 runs, bearer
// and other authorization tokens, credential values, request and response bodies, URL query
// values and fragments, and local file paths are replaced by markers. The log files themselves
// are written unredacted; this runs on every line that the log reader takes in.
#include <string>
#include <string_view>

namespace velmora::diagnostic_log {

inline constexpr std::string_view kDataUrlMarker = "[data-url redacted]";
inline constexpr std::string_view kBase64Marker = "[base64 redacted]";
inline constexpr std::string_view kRedactedMarker = "[redacted]";
inline constexpr std::string_view kLocalPathMarker = "[local-path redacted]";

// Applies the replacements in their fixed order, each to the result of the one before.
std::string redact_log_line(std::string_view line);

}  // namespace velmora::diagnostic_log
