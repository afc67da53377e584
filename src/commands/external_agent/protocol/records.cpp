#include "commands/external_agent/protocol/records.hpp"

#include "util/record_table.hpp"

namespace velmora::agent {
namespace {

using Tool = ExternalAgentToolDefinition;
constexpr record::Table kTool{
    "ExternalAgentToolDefinition",
    record::required("name", &Tool::name),
    record::required("description", &Tool::description),
    record::required("inputSchema", &Tool::input_schema),
    record::defaulted("requiresApproval", &Tool::requires_approval),
};

using Start = ExternalAgentStartRequest;
constexpr record::Table kStart{
    "ExternalAgentStartRequest",
    record::required("runtime", &Start::runtime),
    record::defaulted("tools", &Start::tools),
    record::optional("resumeId", &Start::resume_id),
    record::optional("model", &Start::model),
};

using Attachment = ExternalAgentAttachment;
constexpr record::Table kAttachment{
    "ExternalAgentAttachment",
    record::required("referenceId", &Attachment::reference_id),
    record::required("title", &Attachment::title),
    record::required("mimeType", &Attachment::mime_type),
    record::required("bytesBase64", &Attachment::bytes_base64),
};

using Turn = ExternalAgentTurnRequest;
constexpr record::Table kTurn{
    "ExternalAgentTurnRequest",
    record::required("sessionId", &Turn::session_id),
    record::required("prompt", &Turn::prompt),
    record::defaulted("attachments", &Turn::attachments),
};

using Resolution = ExternalAgentToolResolution;
constexpr record::Table kResolution{
    "ExternalAgentToolResolution",
    record::required("outcome", &Resolution::outcome),
    record::optional("result", &Resolution::result),
    record::optional("errorCode", &Resolution::error_code),
    record::optional("message", &Resolution::message),
    record::optional("revision", &Resolution::revision),
    record::optional("receiptId", &Resolution::receipt_id),
};

using Resolve = ExternalAgentResolveToolCallRequest;
constexpr record::Table kResolve{
    "ExternalAgentResolveToolCallRequest",
    record::required("sessionId", &Resolve::session_id),
    record::required("callId", &Resolve::call_id),
    record::required("resolution", &Resolve::resolution),
};

using Connect = CreateExternalAgentConnectionRequest;
constexpr record::Table kConnect{
    "CreateExternalAgentConnectionRequest",
    record::required("projectId", &Connect::project_id),
    record::required("projectName", &Connect::project_name),
    record::defaulted("tools", &Connect::tools),
};

}  // namespace

std::expected<ExternalAgentToolDefinition, std::string> ExternalAgentToolDefinition::read(
    const Json& value) {
  return kTool.read(value);
}

Json to_json(const ExternalAgentToolDefinition& tool) {
  return kTool.write(tool);
}

std::expected<ExternalAgentStartRequest, std::string> ExternalAgentStartRequest::read(
    const Json& value) {
  return kStart.read(value);
}

std::expected<ExternalAgentAttachment, std::string> ExternalAgentAttachment::read(
    const Json& value) {
  return kAttachment.read(value);
}

std::expected<ExternalAgentTurnRequest, std::string> ExternalAgentTurnRequest::read(
    const Json& value) {
  return kTurn.read(value);
}

std::expected<ExternalAgentToolResolution, std::string> ExternalAgentToolResolution::read(
    const Json& value) {
  return kResolution.read(value);
}

std::expected<ExternalAgentResolveToolCallRequest, std::string>
ExternalAgentResolveToolCallRequest::read(const Json& value) {
  return kResolve.read(value);
}

std::expected<CreateExternalAgentConnectionRequest, std::string>
CreateExternalAgentConnectionRequest::read(const Json& value) {
  return kConnect.read(value);
}

Json to_json(const ExternalAgentRuntimeStatus& s) {
  Json out = Json::object();
  out["runtime"] = std::string(to_string(s.runtime));
  out["installed"] = s.installed;
  out["compatible"] = s.compatible;
  out["authenticated"] = s.authenticated;
  out["version"] = record::optional_json(s.version);
  out["executableName"] = record::optional_json(s.executable_name);
  out["status"] = s.status;
  out["message"] = record::optional_json(s.message);
  return out;
}

Json to_json(const ExternalAgentSessionInfo& info) {
  Json out = Json::object();
  out["sessionId"] = info.session_id;
  out["runtime"] = std::string(to_string(info.runtime));
  out["providerSessionId"] = record::optional_json(info.provider_session_id);
  out["status"] = info.status;
  out["model"] = record::optional_json(info.model);
  out["permissionSummary"] = info.permission_summary;
  out["createdAt"] = info.created_at;
  return out;
}

Json to_json(const ExternalAgentTurnAccepted& accepted) {
  Json out = Json::object();
  out["sessionId"] = accepted.session_id;
  out["turnId"] = accepted.turn_id;
  out["accepted"] = accepted.accepted;
  return out;
}

namespace {
Json to_json(const ExternalAgentClientConfig& c) {
  Json out = Json::object();
  out["format"] = c.format;
  out["contents"] = c.contents;
  out["destinationMacos"] = c.destination_macos;
  out["destinationWindows"] = c.destination_windows;
  return out;
}
}  // namespace

Json to_json(const ExternalAgentConnectionInfo& info) {
  Json out = Json::object();
  out["schemaVersion"] = info.schema_version;
  out["connectionId"] = record::optional_json(info.connection_id);
  out["status"] = info.status;
  if (info.project) {
    Json project = Json::object();
    project["id"] = info.project->id;
    project["name"] = info.project->name;
    out["project"] = std::move(project);
  } else {
    out["project"] = nullptr;
  }
  out["scope"] = info.scope;
  out["permissionMode"] = info.permission_mode;
  out["createdAt"] = record::optional_json(info.created_at);
  out["expiresAt"] = record::optional_json(info.expires_at);
  out["connectedAt"] = record::optional_json(info.connected_at);
  out["lastActivityAt"] = record::optional_json(info.last_activity_at);
  out["callCount"] = info.call_count;
  out["descriptorPath"] = record::optional_json(info.descriptor_path);
  if (info.configs) {
    Json configs = Json::object();
    configs["codex"] = to_json(info.configs->codex);
    configs["claude"] = to_json(info.configs->claude);
    out["configs"] = std::move(configs);
  } else {
    out["configs"] = nullptr;
  }
  return out;
}

ExternalAgentConnectionInfo disconnected_connection_info() {
  return ExternalAgentConnectionInfo{};
}

}  // namespace velmora::agent
