#include "commands/external_agent/protocol/guards.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "util/ascii_case.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace {

struct Redaction {
  std::unique_ptr<regex::Pattern> pattern;
  std::string_view replacement;
};

// Applied in this order, each to the result of the one before. The Unix path roots include the
// Linux ones (/root, /mnt, /media, /run, /srv) besides the macOS and shared ones.
const std::vector<Redaction>& redactions() {
  static const auto* list = new std::vector<Redaction>([] {
    std::vector<Redaction> v;
    v.reserve(6);
    v.push_back({std::make_unique<regex::Pattern>(
                     R"re((?i)data:[^;,\s]+(?:;[^,\s]+)*,[A-Za-z0-9+/_=-]{16,})re"),
                 "[media omitted]"});
    v.push_back({std::make_unique<regex::Pattern>(R"re((?i)(bearer\s+)[A-Za-z0-9._~+/=-]{6,})re"),
                 "$1[redacted]"});
    v.push_back(
        {std::make_unique<regex::Pattern>(
             R"re((?i)((?:api[-_]?key|authorization|access[-_]?token|refresh[-_]?token|token|secret|cookie|password)\s*[:=]\s*)["']?[^\s,"'}]+)re"),
         "$1[redacted]"});
    v.push_back(
        {std::make_unique<regex::Pattern>(R"re((?i)\b(?:sk|sess|key)-[A-Za-z0-9_*.-]{8,}\b)re"),
         "[credential omitted]"});
    v.push_back(
        {std::make_unique<regex::Pattern>(
             R"re(/(?:Users|home|private|tmp|var|Volumes|opt|etc|root|mnt|media|run|srv)/[^\s"'<>\]\[}{,;]+)re"),
         "[local path omitted]"});
    v.push_back({std::make_unique<regex::Pattern>(R"re((?i)\b[A-Z]:\\[^\r\n\t"'<>|]+)re"),
                 "[local path omitted]"});
    return v;
  }());
  return *list;
}

constexpr std::array<std::string_view, 9> kCredentialKeyWords = {
    "apikey", "api_key", "authorization", "cookie",      "password",
    "secret", "token",   "accesstoken",   "refreshtoken"};

bool is_credential_key(std::string_view key) {
  std::string lower = ascii_lower(key);
  return std::any_of(kCredentialKeyWords.begin(), kCredentialKeyWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace

std::string redact_agent_text(std::string_view text) {
  std::string current = utf8::decode_lossy(text);
  for (const auto& r : redactions())
    current = regex::replace_all_matches(*r.pattern, current, r.replacement);
  return truncate_agent_text(current, kMaxRedactedTextChars);
}

std::string truncate_agent_text(std::string_view text, std::size_t max_chars) {
  std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
  if (utf8::count_code_points(valid) <= max_chars) return valid;
  std::string out(utf8::take_code_points(valid, max_chars));
  out += kTruncatedMarker;
  return out;
}

std::expected<Json, ExternalAgentError> sanitize_agent_json(const Json& value, std::size_t depth) {
  if (depth > kMaxAgentJsonDepth)
    return std::unexpected(agent_error(AgentErrorCode::InvalidRequest,
                                       "JSON payload nesting exceeds the external Agent limit."));
  if (value.is_string()) return Json(redact_agent_text(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    if (value.size() > kMaxAgentJsonEntries)
      return std::unexpected(agent_error(AgentErrorCode::InvalidRequest,
                                         "JSON array exceeds the external Agent limit."));
    Json out = Json::array();
    for (const auto& element : value) {
      auto clean = sanitize_agent_json(element, depth + 1);
      if (!clean) return clean;
      out.push_back(std::move(*clean));
    }
    return out;
  }
  if (value.is_object()) {
    if (value.size() > kMaxAgentJsonEntries)
      return std::unexpected(agent_error(AgentErrorCode::InvalidRequest,
                                         "JSON object exceeds the external Agent limit."));
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys) {
      if (is_credential_key(key)) {
        out[key] = "[redacted]";
        continue;
      }
      auto clean = sanitize_agent_json(value.at(key), depth + 1);
      if (!clean) return clean;
      out[key] = std::move(*clean);
    }
    return out;
  }
  return value;  // null, booleans and numbers
}

std::expected<std::string, ExternalAgentError> reject_utf16_output(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.size() < 2) return line;
  auto b0 = static_cast<unsigned char>(line[0]);
  auto b1 = static_cast<unsigned char>(line[1]);
  if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF))
    return std::unexpected(agent_error(AgentErrorCode::ProtocolError,
                                       "External Agent output must use UTF-8, not UTF-16."));
  if (line.size() == 2) return line;
  if (b0 == 0xEF && b1 == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) line.erase(0, 3);
  return line;
}

}  // namespace velmora::agent
