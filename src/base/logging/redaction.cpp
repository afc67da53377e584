#include "base/logging/redaction.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "util/regex.hpp"
#include "util/utf8.hpp"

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
// end of its line.
const std::array<RedactionStep, 12>& redaction_steps() {
  static const std::array<RedactionStep, 12> steps{{
      {regex::Pattern(R"re((?i)data:[^\s"']+)re"), "[data-url redacted]"},
      {regex::Pattern(R"re(\b[A-Za-z0-9+/_-]{120,}={0,2}\b)re"), "[base64 redacted]"},
      {regex::Pattern(R"re((?i)(bearer\s+)[^\s,;"']+)re"), "$1[redacted]"},
      {regex::Pattern(R"re((?i)(authorization["']?\s*[=:]\s*["']?(?:key|basic)\s+)[^\s,;"']+)re"),
       "$1[redacted]"},
      {regex::Pattern(R"re((?i)(authorization["']?\s*[=:]\s*["']?digest\s+).*)re"),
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

// The indexes in redaction_steps() of the bearer and authorization-scheme steps. Each keeps its
// group 1 and replaces what follows it, the credential, by the marker; the last one's credential
// runs to the end of its line.
constexpr std::size_t kFirstAuthorizationStep = 2;
constexpr std::size_t kAuthorizationSteps = 3;
constexpr std::size_t kDigestStep = kFirstAuthorizationStep + kAuthorizationSteps - 1;

}  // namespace

// The authorization steps at once: each finds its credentials in the text as it stands, and all
// of them are then replaced. Run one after another, or each scanning on past the end of its last
// match, a credential would hide the next one's scheme: a token after "Bearer" that is the word
// "Bearer" again (a token configured with its scheme), or "Authorization:" on the line after a
// challenge that ends in "Bearer", leaves the credential that follows it in the clear. So a
// search goes on from the start of the credential just found; a Digest credential takes the rest
// of its line, so its search goes on past it.
std::string redact_authorization(std::string_view text) {
  if (!utf8::is_valid(text)) return redact_authorization(utf8::decode_lossy(text));
  std::vector<std::pair<std::size_t, std::size_t>> credentials;
  const auto& steps = redaction_steps();
  for (std::size_t i = kFirstAuthorizationStep; i < kFirstAuthorizationStep + kAuthorizationSteps;
       ++i) {
    for (auto m = steps[i].pattern.search_valid(text, 0); m;) {
      const std::size_t begin = m->groups[1]->second;
      credentials.emplace_back(begin, m->end());
      m = steps[i].pattern.search_valid(text, i == kDigestStep ? m->end() : begin);
    }
  }
  if (credentials.empty()) return std::string(text);
  std::sort(credentials.begin(), credentials.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto [begin, end] : credentials) {
    if (end <= copied) continue;  // inside a credential already replaced
    if (begin < copied) {
      copied = end;  // it overlaps the one before, whose marker stands for both
      continue;
    }
    out.append(text.substr(copied, begin - copied)).append(kRedactedMarker);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_log_line(std::string_view line) {
  std::string text(line);
  const auto& steps = redaction_steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The authorization steps together, for the reason given above: one after another they
    // would leave the credential behind a doubled scheme word in the clear.
    if (i == kFirstAuthorizationStep) {
      text = redact_authorization(text);
      i += kAuthorizationSteps - 1;
      continue;
    }
    text = regex::replace_all_matches(steps[i].pattern, text, steps[i].replacement);
  }
  return text;
}

}  // namespace velmora::log
