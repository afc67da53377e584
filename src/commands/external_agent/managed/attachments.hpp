#pragma once
// The images of a turn: each checked (reference id, title, type, Base64 text, decoded size, the
// leading bytes of its type, the turn's total) and written, one at a time, into a new
// "turn-XXXXXX" folder of the session's workspace. A failure removes the folder with everything
// written so far.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "commands/external_agent/session/session.hpp"

namespace velmora::agent {

inline constexpr std::string_view kTurnFolderPrefix = "turn-";

// Nothing for a turn without attachments; otherwise the staged images in request order and
// their folder, which the caller owns from here on.
std::expected<std::optional<StagedAttachments>, ExternalAgentError> stage_turn_attachments(
    ExternalAgentSession& session, const std::vector<ExternalAgentAttachment>& attachments);

}  // namespace velmora::agent
