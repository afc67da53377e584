#pragma once
// Two trimming rules shared by the agent runtime (version words) and the job redaction (key words).
#include <string_view>

namespace velmora {

// Removes every leading and trailing character that is not "-", ".", an ASCII digit or an ASCII
// letter (whole characters: non-ASCII letters are removed as well). Returns a view of the input.
std::string_view trim_version_token(std::string_view text);

// Removes every leading and trailing double quote, single quote, ",", ":" and "=".
std::string_view trim_key_value_delimiters(std::string_view text);

}  // namespace velmora
