#include "commands/external_agent/protocol/records.hpp"

#include "util/record.hpp"

namespace velmora::agent {
namespace {

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::expected<ExternalAgentToolDefinition, std::string> ExternalAgentToolDefinition::read(
    const Json& value) {
  ExternalAgentToolDefinition out;
  record::RecordReader r(value, "ExternalAgentToolDefinition", 4);
  r.required("name", out.name)
      .required("description", out.description)
      .required("inputSchema", out.input_schema)
      .defaulted("requiresApproval", out.requires_approval);
  return r.finish(std::move(out));
}

Json to_json(const ExternalAgentToolDefinition& tool) {
  Json out = Json::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema;
  out["requiresApproval"] = tool.requires_approval;
  return out;
}

std::expected<ExternalAgentStartRequest, std::string> ExternalAgentStartRequest::read(
    const Json& value) {
  ExternalAgentStartRequest out;
  record::RecordReader r(value, "ExternalAgentStartRequest", 4);
  r.required("runtime", out.runtime)
      .defaulted("tools", out.tools)
      .optional("resumeId", out.resume_id)
      .optional("model", out.model);
  return r.finish(std::move(out));
}

std::expected<ExternalAgentAttachment, std::string> ExternalAgentAttachment::read(
    const Json& value) {
  ExternalAgentAttachment out;
  record::RecordReader r(value, "ExternalAgentAttachment", 4);
  r.required("referenceId", out.reference_id)
      .required("title", out.title)
      .required("mimeType", out.mime_type)
      .required("bytesBase64", out.bytes_base64);
  return r.finish(std::move(out));
}

std::expected<ExternalAgentTurnRequest, std::string> ExternalAgentTurnRequest::read(
    const Json& value) {
  ExternalAgentTurnRequest out;
  record::RecordReader r(value, "ExternalAgentTurnRequest", 3);
  r.required("sessionId", out.session_id)
      .required("prompt", out.prompt)
      .defaulted("attachments", out.attachments);
  return r.finish(std::move(out));
}

std::expected<ExternalAgentToolResolution, std::string> ExternalAgentToolResolution::read(
    const Json& value) {
  ExternalAgentToolResolution out;
  record::RecordReader r(value, "ExternalAgentToolResolution", 6);
  r.required("outcome", out.outcome)
      .optional("result", out.result)
      .optional("errorCode", out.error_code)
      .optional("message", out.message)
      .optional("revision", out.revision)
      .optional("receiptId", out.receipt_id);
  return r.finish(std::move(out));
}

std::expected<ExternalAgentResolveToolCallRequest, std::string>
ExternalAgentResolveToolCallRequest::read(const Json& value) {
  ExternalAgentResolveToolCallRequest out;
  record::RecordReader r(value, "ExternalAgentResolveToolCallRequest", 3);
  r.required("sessionId", out.session_id)
      .required("callId", out.call_id)
      .required("resolution", out.resolution);
  return r.finish(std::move(out));
}

std::expected<CreateExternalAgentConnectionRequest, std::string>
CreateExternalAgentConnectionRequest::read(const Json& value) {
  CreateExternalAgentConnectionRequest out;
  record::RecordReader r(value, "CreateExternalAgentConnectionRequest", 3);
  r.required("projectId", out.project_id)
      .required("projectName", out.project_name)
      .defaulted("tools", out.tools);
  return r.finish(std::move(out));
}

Json to_json(const ExternalAgentRuntimeStatus& s) {
  Json out = Json::object();
  out["runtime"] = std::string(to_string(s.runtime));
  out["installed"] = s.installed;
  out["compatible"] = s.compatible;
  out["authenticated"] = s.authenticated;
  out["version"] = optional_json(s.version);
  out["executableName"] = optional_json(s.executable_name);
  out["status"] = s.status;
  out["message"] = optional_json(s.message);
  return out;
}

Json to_json(const ExternalAgentSessionInfo& info) {
  Json out = Json::object();
  out["sessionId"] = info.session_id;
  out["runtime"] = std::string(to_string(info.runtime));
  out["providerSessionId"] = optional_json(info.provider_session_id);
  out["status"] = info.status;
  out["model"] = optional_json(info.model);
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
  out["connectionId"] = optional_json(info.connection_id);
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
  out["createdAt"] = optional_json(info.created_at);
  out["expiresAt"] = optional_json(info.expires_at);
  out["connectedAt"] = optional_json(info.connected_at);
  out["lastActivityAt"] = optional_json(info.last_activity_at);
  out["callCount"] = info.call_count;
  out["descriptorPath"] = optional_json(info.descriptor_path);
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
