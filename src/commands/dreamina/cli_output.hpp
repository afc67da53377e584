#pragma once
// Tolerant readers of what the Dreamina tool prints: JSON documents (whole, per line, or a block
// inside other text), alias lookups inside them, scalar conversions, and "key: value" line
// scanners. None of them fails: what cannot be read gives nothing.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::dreamina {

// The JSON values found in a text: the whole trimmed text as one document; else every line that
// is one document, in line order; else the span from the first "{" to the last "}".
std::vector<Json> extract_cli_json_values(std::string_view text);

// The value of the first member whose key equals one of the aliases (ASCII case-insensitive),
// visiting object members in ascending byte order of their keys; direct members of an object are
// tried before anything nested in it. Arrays are searched element by element.
const Json* find_json_key(const Json& value, std::initializer_list<std::string_view> aliases);

// A number as the JSON writer prints it, or a string's trimmed content when not blank.
std::optional<std::string> json_value_to_text(const Json& value);

// An integer within the signed 64-bit range, or a string of an optional sign and decimal digits
// (trimmed) within that range.
std::optional<std::int64_t> json_value_to_int(const Json& value);

// On the first line that holds `key` (ASCII case-insensitive, also inside a longer word): after
// the separators (tab, space, quotes, ":", "="), the run of ASCII letters, digits, "-", "." and
// "_". A line whose run is empty is passed over.
std::optional<std::string> scan_cli_text_field(std::string_view text, std::string_view key);

// Like scan_cli_text_field, but the value is the rest of the line, without trailing quotes and
// then without surrounding white space.
std::optional<std::string> scan_cli_text_url(std::string_view text, std::string_view key);

// The lines of a text: split at line feeds, a carriage return before a line feed removed, no
// empty last line after a final line feed.
std::vector<std::string_view> cli_lines(std::string_view text);

// The marker the tool prints when a generation needs the user's compliance confirmation.
inline constexpr std::string_view kComplianceMarker = "AigcComplianceConfirmationRequired";

struct DreaminaSubmitFields {
  std::optional<std::string> submit_id;
  std::optional<std::string> gen_status;  // ASCII letters lower-cased
  std::optional<std::string> fail_reason;
  bool compliance_required = false;
};

// The four fields that decide whether a generation or query run is accepted, from the JSON
// values of stdout then stderr, then from text lines of both.
DreaminaSubmitFields extract_dreamina_submit_fields(std::string_view stdout_text,
                                                    std::string_view stderr_text);

}  // namespace velmora::dreamina
