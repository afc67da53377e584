#include "commands/external_agent/managed/validators.hpp"

#include "util/ascii_case.hpp"
#include "util/media_table.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
bool is_id_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text)
    if (!(is_ascii_alnum(c) || c == '_' || c == '-')) return false;
  return true;
}

std::expected<std::string, ExternalAgentError> validate_agent_prompt(std::string_view prompt) {
  std::string_view trimmed = utf8::trim_white_space(prompt);
  if (trimmed.empty())
    return std::unexpected(
        agent_error(AgentErrorCode::InvalidRequest, "External Agent prompt cannot be empty."));
  if (trimmed.size() > kMaxPromptBytes)
    return std::unexpected(
        agent_error(AgentErrorCode::InvalidRequest, "External Agent prompt exceeds 64 KiB."));
  return std::string(trimmed);
}

std::expected<std::optional<std::string>, ExternalAgentError> validate_model_id(
    const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(*model);
  if (trimmed.empty() || trimmed.size() > kMaxModelIdBytes || utf8::has_control(trimmed))
    return std::unexpected(agent_error(AgentErrorCode::InvalidRequest,
                                       "External Agent model id has an invalid format."));
  return std::string(trimmed);
}

std::expected<std::optional<std::string>, ExternalAgentError> validate_provider_session_id(
    const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(*id);
  // The id is passed to Claude Code as the argument after "--resume": one that starts with "-"
  // would be read as an option of its own.
  if (!is_id_text(trimmed, kMaxProviderSessionIdBytes) || trimmed.front() == '-')
    return std::unexpected(
        agent_error(AgentErrorCode::InvalidRequest, "Provider session id has an invalid format."));
  return std::string(trimmed);
}

std::optional<codec::ImageFormat> attachment_image_format(std::string_view mime_type) {
  // Compared as written: "image/PNG" is not one of them.
  const MediaRow* row =
      find_media_by_type(MediaList::AgentAttachments, mime_type, LetterCase::AsWritten);
  if (!row) return std::nullopt;
  return codec::format_for_extension(row->extension);
}

bool image_matches_mime(std::string_view bytes, std::string_view mime_type) {
  auto declared = attachment_image_format(mime_type);
  return declared && codec::detect_format(codec::as_bytes(bytes)) == *declared;
}

}  // namespace velmora::agent
