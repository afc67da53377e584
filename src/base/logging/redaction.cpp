#include "base/logging/redaction.hpp"

#include <array>

#include "util/regex.hpp"

namespace velmora::log {
namespace {

struct RedactionStep {
  regex::Pattern pattern;
  std::string_view replacement;
};

// The order matters: later steps see the markers of earlier ones. The authorization schemes are
// scrubbed before the credential step, so "Authorization: Bearer <t>" ends up as
// "Authorization: [redacted] [redacted]" (the token first, then the scheme word as the value of
// the key). Key, Basic and Digest are common words, so they count as schemes only directly
// after an authorization key; a Digest credential is a list of parameters and is scrubbed to the
// end of the line.
const std::array<RedactionStep, 12>& redaction_steps() {
  static const std::array<RedactionStep, 12> steps{{
      {regex::Pattern(R"re((?i)data:[^\s"']+)re"), "[data-url redacted]"},
      {regex::Pattern(R"re(\b[A-Za-z0-9+/_-]{120,}={0,2}\b)re"), "[base64 redacted]"},
      {regex::Pattern(R"re((?i)(bearer\s+)[^\s,;"']+)re"), "$1[redacted]"},
      {regex::Pattern(R"re((?i)(authorization["']?\s*[=:]\s*["']?(?:key|basic)\s+)[^\s,;"']+)re"),
       "$1[redacted]"},
      {regex::Pattern(R"re((?i)(authorization["']?\s*[=:]\s*["']?digest\s+).*$)re"),
       "$1[redacted]"},
      {regex::Pattern(
           R"re((?i)((?:["']?(?:authorization|proxy-authorization|set-cookie|cookie|api[-_]?key|access[-_]?token|refresh[-_]?token|token|secret|password|signature|sig)["']?\s*[=:]\s*["']?))([^\s,;&}\]"']+)(["']?))re"),
       "$1[redacted]$3"},
      {regex::Pattern(R"re((?i)((?:request|response)[ _-]?body\s*[=:]\s*).*$)re"), "$1[redacted]"},
      {regex::Pattern(R"re(([?&][A-Za-z0-9_.~-]{1,64}=)[^&#\s"']*)re"), "$1[redacted]"},
      {regex::Pattern(R"re(#[^\s"']+)re"), "#[redacted]"},
      {regex::Pattern(R"re((?i)\b[A-Z]:\\(?:[^\\\s"']+\\)*[^\s"']*)re"), "[local-path redacted]"},
      {regex::Pattern(R"re(\\\\[^\s"']+)re"), "[local-path redacted]"},
      {regex::Pattern(R"re((^|[\s"'(=])/(?:[^/\s"']+/)+[^\s"']*)re"), "$1[local-path redacted]"},
  }};
  return steps;
}

// The indexes in redaction_steps() of the bearer and authorization-scheme steps.
constexpr std::size_t kFirstAuthorizationStep = 2;
constexpr std::size_t kAuthorizationSteps = 3;

}  // namespace

std::string redact_authorization(std::string_view line) {
  std::string text(line);
  const auto& steps = redaction_steps();
  for (std::size_t i = kFirstAuthorizationStep; i < kFirstAuthorizationStep + kAuthorizationSteps;
       ++i)
    text = regex::replace_all_matches(steps[i].pattern, text, steps[i].replacement);
  return text;
}

std::string redact_log_line(std::string_view line) {
  std::string text(line);
  for (const auto& step : redaction_steps())
    text = regex::replace_all_matches(step.pattern, text, step.replacement);
  return text;
}

}  // namespace velmora::log
