#pragma once
// Scrubbing of diagnostic log lines before they are shown: data URLs, long Base64 runs, bearer
// and other authorization tokens, credential values, request and response bodies, URL query
// values and fragments, and local file paths are replaced by markers. It runs on every line that
// the log reader takes in, and on every outside text before it is quoted into a line
// (log::quoted), where escaping would otherwise hide a credential from the reader's pass.
#include <string>
#include <string_view>

namespace velmora::log {

inline constexpr std::string_view kDataUrlMarker = "[data-url redacted]";
inline constexpr std::string_view kBase64Marker = "[base64 redacted]";
inline constexpr std::string_view kRedactedMarker = "[redacted]";
inline constexpr std::string_view kLocalPathMarker = "[local-path redacted]";

// Applies the replacements in their fixed order, each to the result of the one before.
std::string redact_log_line(std::string_view line);

// Only the authorization steps of the above: the token after "Bearer", and after an
// authorization key the credential of the "Key" and "Basic" schemes and everything after
// "Digest" to the end of its line. For texts that are kept whole otherwise (service errors), which
// may hold several lines: every credential is found in the text as it stands, so that none hides
// the scheme of another that follows it.
std::string redact_authorization(std::string_view text);

}  // namespace velmora::log
