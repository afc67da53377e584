#include "commands/external_agent/protocol/runtime.hpp"

#include <fmt/format.h>

namespace velmora::agent {

std::string_view to_string(ExternalAgentRuntime runtime) {
  return runtime == ExternalAgentRuntime::Codex ? "codex" : "claude";
}

std::optional<ExternalAgentRuntime> parse_runtime(std::string_view text) {
  if (text == "codex") return ExternalAgentRuntime::Codex;
  if (text == "claude") return ExternalAgentRuntime::Claude;
  return std::nullopt;
}

}  // namespace velmora::agent

namespace velmora::record {

Read<agent::ExternalAgentRuntime> ValueReader<agent::ExternalAgentRuntime>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum ExternalAgentRuntime"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto runtime = agent::parse_runtime(text)) return *runtime;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `codex` or `claude`", text));
}

}  // namespace velmora::record
