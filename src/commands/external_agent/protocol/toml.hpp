#pragma once
// Quoting for the TOML texts handed to Codex: its command-line overrides and the configuration
// snippet a user pastes into their own Codex.
#include <string>
#include <string_view>

namespace velmora::agent {

// A TOML basic string: backslash and double quote escaped, and the control characters that TOML
// does not allow raw written as \t, \n, \r or \uXXXX, so any path gives valid TOML.
std::string toml_quote(std::string_view text);

}  // namespace velmora::agent
