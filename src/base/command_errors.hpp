#pragma once
// The two error texts of the command surface that the dispatch and the shell's built-in
// operations share.
#include <string>
#include <string_view>

namespace velmora {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// "Command {name} not found": the answer to a name that no table row, built-in operation or
// granted plugin command carries.
std::string command_not_found(std::string_view name);

}  // namespace velmora
