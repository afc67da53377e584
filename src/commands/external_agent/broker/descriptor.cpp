/*
 * Writes the connection descriptor as a JSON file and turns such a file back into the config that
 * the bridge connects with. Reading runs in stages: bytes, shape, version, expiry, then address,
 * and the first failure decides the message. Writing prepares the folder, creates a new file,
 * flushes it and removes it again if that fails. The same config values can come from environment
 * variables, which are checked one at a time.
 */
#include "commands/external_agent/broker/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "commands/external_agent/broker/socket_address.hpp"
#include "commands/external_agent/protocol/jsonl_blocking.hpp"
#include "commands/external_agent/session/agent_roots.hpp"
#include "platform/process/process_tree.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;
namespace {

// Shared by the check on the open file and the check by name, so the same condition gives the same
// text on both paths.
constexpr std::string_view kUnavailable = "Canvas MCP connection descriptor is unavailable";
constexpr std::string_view kNotRegular = "Canvas MCP connection descriptor must be a regular file";
constexpr std::string_view kTooLarge = "Canvas MCP connection descriptor is too large";
constexpr std::string_view kUnreadable = "Canvas MCP connection descriptor cannot be read";
constexpr std::string_view kMalformed = "Canvas MCP connection descriptor is malformed";

std::unexpected<std::string> refuse(std::string_view message) {
  return std::unexpected(std::string(message));
}

// The bytes of the file, opened once without following a link and judged on the open descriptor;
// a name that cannot be opened is judged by its own metadata.
std::expected<std::string, std::string> read_descriptor_bytes(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
  // keeps a FIFO without a writer from blocking the open, so it reaches the file type check below.
  process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd) {
    // The open has already failed, so this only picks the message. lstat looks at a link itself,
    // which makes a link "not regular", while a regular file of allowed size that could not be
    // opened ends as unreadable.
    if (::lstat(path.c_str(), &info) != 0) return refuse(kUnavailable);
    if (!S_ISREG(info.st_mode)) return refuse(kNotRegular);
    if (info.st_size > static_cast<off_t>(kMaxDescriptorBytes)) return refuse(kTooLarge);
    return refuse(kUnreadable);
  }
  if (::fstat(fd.get(), &info) != 0) return refuse(kUnavailable);
  if (!S_ISREG(info.st_mode)) return refuse(kNotRegular);
  if (info.st_size > static_cast<off_t>(kMaxDescriptorBytes)) return refuse(kTooLarge);
  // One byte more than the limit: a file of exactly the limit leaves that byte unused and passes,
  // and a longer one fills it and is refused without reading the rest.
  std::string bytes(kMaxDescriptorBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until end of file or a full
  // buffer.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(kUnreadable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxDescriptorBytes) return refuse(kTooLarge);  // it grew after the check
  bytes.resize(got);
  return bytes;
}

// Takes an object with the five names or an array of five values in the same order. Every refusal
// is an empty result, which the caller reports as one malformed message.
std::optional<ExternalAgentConnectionDescriptor> parse_descriptor(std::string_view text) {
  // Text that opens with a UTF-8 byte order mark is refused before the parser sees it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Repeated names are judged only where the reader reads: among the five members. Inside the
  // other members, which are ignored, they are ignored too.
  auto value = parse_json_text(text);
  if (!value) return std::nullopt;
  // Indexed like kNames, so 0 is the version and 4 the expiry in both forms. The pointers lead
  // into `value` and hold only while it lives.
  const Json* fields[5] = {};
  static constexpr const char* kNames[5] = {"schemaVersion", "brokerAddress", "capabilityToken",
                                            "sessionId", "expiresAt"};
  if (value->is_object()) {
    // The parser keeps a second entry for a name given twice (util/json.hpp).
    const auto& members = value->get_ref<const Json::object_t&>();
    for (int i = 0; i < 5; ++i) {
      std::size_t seen = 0;
      for (const auto& [name, member] : members)
        if (name == kNames[i] && ++seen == 1) fields[i] = &member;
      // A missing name leaves the count at 0 and a repeated one brings it to 2; both are refused.
      if (seen != 1) return std::nullopt;
    }
  } else if (value->is_array() && value->size() == 5) {
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &(*value)[i];
  } else {
    return std::nullopt;
  }
  // A number written with a fraction, such as 1.0, is not whole and is refused.
  auto whole = [](const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); };
  if (!whole(*fields[0]) || !whole(*fields[4])) return std::nullopt;
  // The range must be checked before the cast to eight bits: 257 would become 1 and pass as the
  // supported version.
  if (fields[0]->is_number_unsigned() ? fields[0]->get<std::uint64_t>() > 255
                                      : fields[0]->get<std::int64_t>() < 0)
    return std::nullopt;
  if (!fields[4]->is_number_unsigned()) return std::nullopt;  // negative
  for (int i = 1; i <= 3; ++i)
    if (!fields[i]->is_string()) return std::nullopt;
  ExternalAgentConnectionDescriptor out;
  out.schema_version = static_cast<std::uint8_t>(fields[0]->get<std::uint64_t>());
  out.broker_address = fields[1]->get<std::string>();
  out.capability_token = fields[2]->get<std::string>();
  out.session_id = fields[3]->get<std::string>();
  out.expires_at = fields[4]->get<std::uint64_t>();
  return out;
}

}  // namespace

// The names must stay equal to kNames in parse_descriptor, or the reader calls the file malformed.
std::string descriptor_text(const ExternalAgentConnectionDescriptor& descriptor) {
  Json out = Json::object();
  out["schemaVersion"] = descriptor.schema_version;
  out["brokerAddress"] = descriptor.broker_address;
  out["capabilityToken"] = descriptor.capability_token;
  out["sessionId"] = descriptor.session_id;
  out["expiresAt"] = descriptor.expires_at;
  return dump_json(out);
}

std::expected<McpBridgeConfig, std::string> read_connection_descriptor(const fs::path& path,
                                                                       std::uint64_t now_ms) {
  auto bytes = read_descriptor_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto descriptor = parse_descriptor(*bytes);
  if (!descriptor) return refuse(kMalformed);
  // Version 2 parses and gets this message, while 300 does not fit the field and was already
  // refused as malformed.
  if (descriptor->schema_version != 1)
    return refuse("Canvas MCP connection descriptor version is unsupported");
  // The expiry moment itself is too late: with expires_at 1000, a time of 999 passes and 1000 does
  // not.
  if (now_ms >= descriptor->expires_at)
    return refuse("Canvas MCP connection descriptor has expired");
  auto address = parse_socket_address(descriptor->broker_address);
  if (!address) return refuse("Canvas MCP connection descriptor address is invalid");
  if (!is_loopback(*address))
    return refuse("Canvas MCP connection descriptor address is not loopback");
  return McpBridgeConfig{std::move(descriptor->broker_address),
                         std::move(descriptor->capability_token),
                         std::move(descriptor->session_id)};
}

std::expected<std::string, std::string> read_required_env(std::string_view name) {
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  // Trimming only decides whether the value is blank; it is returned with its surrounding white
  // space.
  if (value == nullptr || !utf8::is_valid(value) || utf8::trim_white_space(value).empty())
    return std::unexpected("missing required " + key + " environment value");
  return std::string(value);
}

std::expected<fs::path, ExternalAgentError> write_connection_descriptor(
    const fs::path& folder, std::string_view connection_id,
    const ExternalAgentConnectionDescriptor& descriptor) {
  if (auto ready = ensure_private_folder(folder, 1); !ready)
    return std::unexpected(
        agent_error(AgentErrorCode::ProcessError,
                    "Failed to prepare the Canvas MCP descriptor directory: " + ready.error()));
  fs::path path = folder / ("canvas-mcp-" + std::string(connection_id) + ".json");
  std::string text = descriptor_text(descriptor);
  // O_EXCL makes an existing name an error, even when it is a link. The mode is given at creation,
  // so the file never exists with wider permissions.
  process::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(agent_error(
        AgentErrorCode::ProcessError,
        "Failed to create the Canvas MCP descriptor: " + process::os_error_text(errno)));
  auto written = write_fully(fd.get(), text);
  // Success is reported only after fsync, and errno is turned into text before another call can
  // change it.
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(process::os_error_text(errno));
  if (!written) {
    // A partly written file must not stay behind: O_EXCL would then refuse the same connection id.
    // A failed removal is ignored so the write error is the one returned.
    fd.reset();
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::unexpected(
        agent_error(AgentErrorCode::ProcessError,
                    "Failed to persist the Canvas MCP descriptor: " + written.error()));
  }
  return path;
}

}  // namespace velmora::agent
