#pragma once
// ExternalAgentRuntime: which command-line agent a session, status or event belongs to.
#include <optional>
#include <string>
#include <string_view>

#include "util/record.hpp"

namespace velmora::agent {

enum class ExternalAgentRuntime { Codex, Claude };

// "codex" or "claude"; also the command name of the tool.
std::string_view to_string(ExternalAgentRuntime runtime);
// Exactly "codex" or "claude" (case-sensitive).
std::optional<ExternalAgentRuntime> parse_runtime(std::string_view text);

}  // namespace velmora::agent

namespace velmora::record {
// Read as a JSON string; any other word is an unknown variant that names the two values.
template <>
struct ValueReader<agent::ExternalAgentRuntime> {
  static Read<agent::ExternalAgentRuntime> read(const Json& v);
};
}  // namespace velmora::record
