#include "commands/external_agent/connections/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commands/external_agent/session/agent_roots.hpp"
#include "platform/process/process_tree.hpp"
#include "util/json.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

std::string encode_connection_descriptor(const ExternalAgentConnectionDescriptor& d) {
  Json out = Json::object();
  out["schemaVersion"] = d.schema_version;
  out["brokerAddress"] = d.broker_address;
  out["capabilityToken"] = d.capability_token;
  out["sessionId"] = d.session_id;
  out["expiresAt"] = d.expires_at;
  return dump_json(out);
}

std::expected<fs::path, ExternalAgentError> write_connection_descriptor(
    const fs::path& folder, std::string_view connection_id,
    const ExternalAgentConnectionDescriptor& descriptor) {
  using Code = AgentErrorCode;
  if (auto ready = ensure_private_folder(folder, 1); !ready)
    return std::unexpected(
        agent_error(Code::ProcessError,
                    "Failed to prepare the Canvas MCP descriptor directory: " + ready.error()));
  fs::path path =
      folder / (std::string(kDescriptorFilePrefix) + std::string(connection_id) + ".json");
  std::string text = encode_connection_descriptor(descriptor);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(agent_error(
        Code::ProcessError,
        "Failed to create the Canvas MCP descriptor: " + process::os_error_text(errno)));
  int failure = 0;
  std::size_t written = 0;
  while (written < text.size() && failure == 0) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      failure = n < 0 ? errno : EIO;
    else
      written += static_cast<std::size_t>(n);
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) {
    ::unlink(path.c_str());
    return std::unexpected(agent_error(
        Code::ProcessError,
        "Failed to persist the Canvas MCP descriptor: " + process::os_error_text(failure)));
  }
  return path;
}

}  // namespace velmora::agent
