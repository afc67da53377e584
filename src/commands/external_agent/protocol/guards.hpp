#pragma once
// The guards on every text and free JSON value that passes between an agent, the broker and the
// interface: redaction of media payloads, credentials and local paths with a length bound, a
// character bound, a copy of JSON under depth and size limits, and the finish of one JSONL
// record. Stateless; safe from every thread. The line reader itself is in jsonl.hpp.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "util/json.hpp"

namespace velmora::agent {

inline constexpr std::string_view kTruncatedMarker = "...[truncated]";

// Replaces data URLs, bearer tokens, credential assignments, provider keys and local Unix and
// Windows paths by fixed markers, then cuts the text to 16,384 characters. Invalid UTF-8 is
// replaced by U+FFFD first.
std::string redact_agent_text(std::string_view text);

// The text when it has at most `max_chars` characters, else its first max_chars characters
// followed by "...[truncated]".
std::string truncate_agent_text(std::string_view text, std::size_t max_chars);

// A scrubbed copy: every string redacted, the value of every credential-like key replaced by
// "[redacted]", objects with their keys in ascending byte order. Refuses values nested deeper
// than 16 and arrays or objects of more than 256 entries (invalid_request).
std::expected<Json, ExternalAgentError> sanitize_agent_json(const Json& value,
                                                            std::size_t depth = 0);

// Finishes one JSONL record: drops trailing CR and LF bytes, refuses a UTF-16 byte-order mark
// (protocol_error) and drops a UTF-8 byte-order mark.
std::expected<std::string, ExternalAgentError> reject_utf16_output(std::string line);

}  // namespace velmora::agent
