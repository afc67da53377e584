#include "commands/external_agent/managed/validators.hpp"

#include "util/utf8.hpp"

namespace velmora::agent {
bool is_id_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::expected<std::string, ExternalAgentError> validate_agent_prompt(std::string_view prompt) {
  std::string_view trimmed = utf8::trim_white_space(prompt);
  if (trimmed.empty())
    return std::unexpected(
        agent_error(AgentErrorCode::InvalidRequest, "External Agent prompt cannot be empty."));
  if (trimmed.size() > kPromptMaxBytes)
    return std::unexpected(
        agent_error(AgentErrorCode::InvalidRequest, "External Agent prompt exceeds 64 KiB."));
  return std::string(trimmed);
}

std::expected<std::optional<std::string>, ExternalAgentError> validate_model_id(
    const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(*model);
  if (trimmed.empty() || trimmed.size() > kModelIdMaxBytes || utf8::has_control(trimmed))
    return std::unexpected(agent_error(AgentErrorCode::InvalidRequest,
                                       "External Agent model id has an invalid format."));
  return std::string(trimmed);
}

std::expected<std::optional<std::string>, ExternalAgentError> validate_provider_session_id(
    const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(*id);
  if (!is_id_text(trimmed, kProviderSessionIdMaxBytes))
    return std::unexpected(
        agent_error(AgentErrorCode::InvalidRequest, "Provider session id has an invalid format."));
  return std::string(trimmed);
}

bool image_matches_mime(std::string_view bytes, std::string_view mime_type) {
  if (mime_type == "image/png") return bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (mime_type == "image/jpeg") return bytes.starts_with("\xff\xd8\xff");
  if (mime_type == "image/webp")
    return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  if (mime_type == "image/gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  return false;
}

}  // namespace velmora::agent
