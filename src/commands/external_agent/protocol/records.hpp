#pragma once
// The records of the agent commands: requests read from a command's argument (unknown keys
// ignored, defaults for list keys, "missing field `<key>`", "struct <Name>" in type errors) and
// replies written with every key in declared order, absent values as null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/external_agent/protocol/runtime.hpp"
#include "util/json.hpp"

namespace velmora::agent {

// ---- requests ----

struct ExternalAgentToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;  // any JSON, null included
  bool requires_approval = false;
  static std::expected<ExternalAgentToolDefinition, std::string> read(const Json& value);
};
Json to_json(const ExternalAgentToolDefinition& tool);

struct ExternalAgentStartRequest {
  ExternalAgentRuntime runtime = ExternalAgentRuntime::Codex;
  std::vector<ExternalAgentToolDefinition> tools;
  std::optional<std::string> resume_id;
  std::optional<std::string> model;
  static std::expected<ExternalAgentStartRequest, std::string> read(const Json& value);
};

struct ExternalAgentAttachment {
  std::string reference_id;
  std::string title;
  std::string mime_type;
  std::string bytes_base64;
  static std::expected<ExternalAgentAttachment, std::string> read(const Json& value);
};

struct ExternalAgentTurnRequest {
  std::string session_id;
  std::string prompt;
  std::vector<ExternalAgentAttachment> attachments;
  static std::expected<ExternalAgentTurnRequest, std::string> read(const Json& value);
};

struct ExternalAgentToolResolution {
  std::string outcome;
  std::optional<Json> result;  // null reads as absent
  std::optional<std::string> error_code;
  std::optional<std::string> message;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> receipt_id;
  static std::expected<ExternalAgentToolResolution, std::string> read(const Json& value);
};

struct ExternalAgentResolveToolCallRequest {
  std::string session_id;
  std::string call_id;
  ExternalAgentToolResolution resolution;
  static std::expected<ExternalAgentResolveToolCallRequest, std::string> read(const Json& value);
};

struct CreateExternalAgentConnectionRequest {
  std::string project_id;
  std::string project_name;
  std::vector<ExternalAgentToolDefinition> tools;
  static std::expected<CreateExternalAgentConnectionRequest, std::string> read(const Json& value);
};

// ---- replies ----

struct ExternalAgentRuntimeStatus {
  ExternalAgentRuntime runtime = ExternalAgentRuntime::Codex;
  bool installed = false;
  bool compatible = false;
  bool authenticated = false;
  std::optional<std::string> version;
  std::optional<std::string> executable_name;
  std::string status;  // notInstalled, incompatible, authRequired, ready, error
  std::optional<std::string> message;
};
Json to_json(const ExternalAgentRuntimeStatus& status);

struct ExternalAgentSessionInfo {
  std::string session_id;
  ExternalAgentRuntime runtime = ExternalAgentRuntime::Codex;
  std::optional<std::string> provider_session_id;
  std::string status;  // ready or canceled
  std::optional<std::string> model;
  std::string permission_summary;
  std::uint64_t created_at = 0;
};
Json to_json(const ExternalAgentSessionInfo& info);

struct ExternalAgentTurnAccepted {
  std::string session_id;
  std::string turn_id;
  bool accepted = false;
};
Json to_json(const ExternalAgentTurnAccepted& accepted);

struct ExternalAgentProjectRef {
  std::string id;
  std::string name;
};

struct ExternalAgentClientConfig {
  std::string format;
  std::string contents;
  std::string destination_macos;
  std::string destination_windows;
};

struct ExternalAgentClientConfigs {
  ExternalAgentClientConfig codex;
  ExternalAgentClientConfig claude;
};

struct ExternalAgentConnectionInfo {
  std::uint8_t schema_version = 1;
  std::optional<std::string> connection_id;
  std::string status = "disconnected";  // ready, connected, expired, disconnected
  std::optional<ExternalAgentProjectRef> project;
  std::vector<std::string> scope;
  std::string permission_mode = "manual";
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> connected_at;
  std::optional<std::uint64_t> last_activity_at;
  std::uint64_t call_count = 0;
  std::optional<std::string> descriptor_path;
  std::optional<ExternalAgentClientConfigs> configs;
};
Json to_json(const ExternalAgentConnectionInfo& info);
// The reply that reports no connection: disconnected, empty scope, manual, no calls, nulls.
ExternalAgentConnectionInfo disconnected_connection_info();

}  // namespace velmora::agent
