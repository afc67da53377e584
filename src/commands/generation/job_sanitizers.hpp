#pragma once
// What a generation job row may hold. Each sanitizer answers the value to store or nothing (the
// caller then stores NULL); none of them fails and none leaves a trace of a refused value. The
// aim: no credential, no inline media payload and no unbounded text reaches the database or goes
// back to the interface through a job record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/generation/limits.hpp"

namespace velmora {

inline constexpr std::string_view kCredentialMarker = "[credential omitted]";
inline constexpr std::string_view kPayloadMarker = "[payload omitted]";

// A trimmed word of 1 to 64 bytes made of ASCII letters, digits, ".", "_" and "-".
std::optional<std::string> sanitize_error_category(std::optional<std::string_view> category);

// A trimmed id of 1 to 256 bytes without control characters, not an inline payload and without
// credential words.
std::optional<std::string> sanitize_external_task_id(std::optional<std::string_view> task_id);

// A trimmed text of 1 to 256 bytes without control characters, payload schemes or credential
// words anywhere.
std::optional<std::string> sanitize_config_fingerprint(std::optional<std::string_view> fingerprint);

// Whether a result text (or, with `as_url`, a result URL) may be stored: at most 4096 bytes after
// trimming, not a data:/blob: payload, not a bare Base64 run of more than 300 bytes, and for a URL
// beginning with http:// or https://. Callers store the text as they received it.
bool is_storable_result(std::string_view text, bool as_url);
std::optional<std::string> keep_storable_result(std::optional<std::string> text);
std::optional<std::string> keep_storable_result_url(std::optional<std::string> text);

// Replaces credentials (announced by a key word, by "Bearer", by "Key", "Basic" or "Digest" after
// an authorization key, or glued to their key as in "api_key=..." or {"api_key":"..."}) and
// inline payloads by markers, joins the words with single spaces and keeps at most 2000
// characters. Bytes that are not UTF-8 become U+FFFD first. A text without words gives nothing.
std::optional<std::string> redact_job_text(std::optional<std::string_view> text);

// Every occurrence of one of `keys` (the configured API keys, exact bytes) replaced by the
// redaction marker "[redacted]"; a service that echoes the key it was sent can not get it stored or
// shown.
std::string redact_api_keys(std::string text, const std::vector<std::string>& keys);

}  // namespace velmora
