#pragma once
// The checks applied to what the interface sends for a session or a turn: the prompt, the
// optional model id and resume id of a start, and whether an image's bytes are of its declared
// type. Each returns the trimmed value or an invalid_request error.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "image_codec/image_format.hpp"

namespace velmora::agent {

// The prompt without surrounding white space; 1 to 65,536 bytes.
std::expected<std::string, ExternalAgentError> validate_agent_prompt(std::string_view prompt);
// Nothing stays nothing; otherwise the trimmed id, 1 to 128 bytes without control characters.
std::expected<std::optional<std::string>, ExternalAgentError> validate_model_id(
    const std::optional<std::string>& model);
// Nothing stays nothing; otherwise the trimmed id, 1 to 256 bytes of [A-Za-z0-9_-].
std::expected<std::optional<std::string>, ExternalAgentError> validate_provider_session_id(
    const std::optional<std::string>& id);
// The format of an image type an attachment may have: exactly image/png, image/jpeg, image/webp
// or image/gif; nothing for any other text.
std::optional<codec::ImageFormat> attachment_image_format(std::string_view mime_type);
// True when the type is one of those and the bytes begin with that format's signature.
bool image_matches_mime(std::string_view bytes, std::string_view mime_type);
// True for 1 to `max_bytes` bytes, each an ASCII letter, an ASCII digit, "_" or "-".
bool is_id_text(std::string_view text, std::size_t max_bytes);

}  // namespace velmora::agent
