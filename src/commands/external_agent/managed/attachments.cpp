#include "commands/external_agent/managed/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "commands/external_agent/managed/validators.hpp"
#include "util/base64.hpp"
#include "util/folder_removal.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;
using Code = AgentErrorCode;

namespace {

bool valid_title(std::string_view title) {
  if (title.empty() || title.size() > kMaxAttachmentTitleBytes) return false;
  for (std::size_t pos = 0; pos < title.size();) {
    char32_t c = utf8::next_code_point(title, pos);
    if (utf8::is_control(c) || c == U'/' || c == U'\\') return false;
  }
  return true;
}

// Creates the file (or empties an existing one) and writes the bytes; the OS error text on
// failure.
std::expected<void, std::string> write_image(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string failure = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return std::unexpected(failure);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

std::expected<std::optional<StagedAttachments>, ExternalAgentError> stage_turn_attachments(
    ExternalAgentSession& session, const std::vector<ExternalAgentAttachment>& attachments) {
  if (attachments.empty()) return std::nullopt;
  if (attachments.size() > kMaxTurnAttachments)
    return agent_failure(Code::InvalidRequest, "A turn can include at most 8 image attachments.");
  auto workspace = lookup_session_workspace(session);
  if (!workspace) return std::unexpected(workspace.error());
  auto folder = make_temporary_folder(*workspace, kTurnFolderPrefix);
  if (!folder)
    return agent_failure(Code::ProcessError,
                         "Failed to create isolated attachment workspace: " + folder.error());
  FolderRemoval guard(*folder);  // unless the staging completes

  StagedAttachments staged;
  staged.folder = *folder;
  std::uint64_t total = 0;
  for (const auto& attachment : attachments) {
    if (!is_id_text(utf8::trim_white_space(attachment.reference_id), kMaxReferenceIdBytes))
      return agent_failure(Code::InvalidRequest, "Attachment reference id has an invalid format.");
    std::string_view title = utf8::trim_white_space(attachment.title);
    if (!valid_title(title))
      return agent_failure(Code::InvalidRequest, "Attachment title has an invalid format.");
    std::string_view mime_type = utf8::trim_white_space(attachment.mime_type);
    auto format = attachment_image_format(mime_type);
    if (!format)
      return agent_failure(Code::InvalidRequest,
                           "Only PNG, JPEG, WebP, and GIF image attachments are supported.");

    if (attachment.bytes_base64.size() >= kMaxAttachmentBase64Bytes)
      return agent_failure(Code::InvalidRequest, "An image attachment exceeds 20 MiB.");
    auto bytes = base64::decode(attachment.bytes_base64);
    if (!bytes)
      return agent_failure(Code::InvalidRequest, "Attachment bytes are not valid base64.");
    if (bytes->empty() || bytes->size() > kMaxAttachmentBytes)
      return agent_failure(Code::InvalidRequest,
                           "An image attachment must contain 1 byte to 20 MiB.");
    if (!image_matches_mime(*bytes, mime_type))
      return agent_failure(Code::InvalidRequest,
                           "Attachment bytes do not match the declared image MIME type.");
    // Each image is at most 20 MiB and the total never passes 64 MiB here, so it cannot wrap.
    total += bytes->size();
    if (total > kMaxTurnAttachmentsBytes)
      return agent_failure(Code::InvalidRequest, "Turn attachments exceed the 64 MiB total limit.");

    std::string name =
        "asset-" + new_uuid_v4_simple() + "." + std::string(codec::format_extension(*format));
    fs::path path = *folder / name;
    if (auto written = write_image(path, *bytes); !written)
      return agent_failure(Code::ProcessError,
                           "Failed to stage an image attachment: " + written.error());
    bytes.reset();
    staged.items.push_back(StagedAttachment{std::string(title), attachment.mime_type, path,
                                            folder->filename().string() + "/" + name});
  }
  guard.keep();
  return staged;
}

}  // namespace velmora::agent
