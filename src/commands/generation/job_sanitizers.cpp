#include "commands/generation/job_sanitizers.hpp"

#include <algorithm>

#include "base/logging/redaction.hpp"
#include "commands/generation/limits.hpp"
#include "util/ascii_case.hpp"
#include "util/base64.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

// Long runs of either Base64 alphabet are payloads, not results or words of an error text.
constexpr base64::BareRule bare_base64_longer_than(std::size_t bytes) {
  return {.longer_than = bytes,
          .alphabet = base64::BareRule::Alphabet::AlsoUrlSafe,
          .white_space = base64::BareRule::WhiteSpace::Refused};
}

bool is_payload_scheme(std::string_view lower) {
  return starts_with_any(lower, {"data:", "blob:"});
}

}  // namespace

std::optional<std::string> sanitize_error_category(std::optional<std::string_view> category) {
  if (!category) return std::nullopt;
  auto word = utf8::trim_white_space(*category);
  if (word.empty() || word.size() > kMaxJobCategoryBytes) return std::nullopt;
  bool allowed = std::ranges::all_of(
      word, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (!allowed) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> sanitize_external_task_id(std::optional<std::string_view> task_id) {
  if (!task_id) return std::nullopt;
  auto id = utf8::trim_white_space(*task_id);
  if (id.empty() || id.size() > kMaxJobTaskIdBytes || utf8::has_control(id)) return std::nullopt;
  auto lower = ascii_lower(id);
  if (is_payload_scheme(lower) || contains_any(lower, {"bearer", "api_key", "authorization"}))
    return std::nullopt;
  return std::string(id);
}

std::optional<std::string> sanitize_config_fingerprint(
    std::optional<std::string_view> fingerprint) {
  if (!fingerprint) return std::nullopt;
  auto text = utf8::trim_white_space(*fingerprint);
  if (text.empty() || text.size() > kMaxJobTaskIdBytes) return std::nullopt;
  auto lower = ascii_lower(text);
  if (contains_any(lower,
                   {"data:", "blob:", "bearer", "api_key", "authorization", "secret", "cookie"}))
    return std::nullopt;
  if (utf8::has_control(text)) return std::nullopt;
  return std::string(text);
}

bool is_storable_result(std::string_view text, bool as_url) {
  auto trimmed = utf8::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxJobResultBytes) return false;
  if (is_payload_scheme(ascii_lower(trimmed.substr(0, 5)))) return false;
  if (base64::is_bare(trimmed, bare_base64_longer_than(kMaxBareBase64ResultBytes))) return false;
  if (!as_url) return true;
  return trimmed.starts_with("https://") || trimmed.starts_with("http://");
}

std::optional<std::string> keep_storable_result(std::optional<std::string> text) {
  if (text && is_storable_result(*text, false)) return text;
  return std::nullopt;
}

std::optional<std::string> keep_storable_result_url(std::optional<std::string> text) {
  if (text && is_storable_result(*text, true)) return text;
  return std::nullopt;
}

namespace {

// The next run of non-white-space characters at or after `pos`; empty at the end of the text.
std::string_view next_token(std::string_view text, std::size_t& pos) {
  auto skip = [&](bool want_space) {
    while (pos < text.size()) {
      std::size_t after = pos;
      if (utf8::is_white_space(utf8::next_code_point(text, after)) != want_space) break;
      pos = after;
    }
  };
  skip(true);
  std::size_t start = pos;
  skip(false);
  return text.substr(start, pos - start);
}

bool is_credential_key(std::string_view key) {
  constexpr std::string_view keys[] = {"token",   "apikey",  "secret",       "cookie",
                                       "api_key", "api-key", "authorization"};
  return std::ranges::find(keys, key) != std::end(keys);
}

// The key word of a token such as `{"api_key":` or `"authorization":`: the delimiters, the
// quotes and an opening brace or bracket removed.
std::string_view credential_key_of(std::string_view lower) {
  auto key = trim_key_value_delimiters(lower);
  while (!key.empty() && (key.front() == '{' || key.front() == '[' || key.front() == ','))
    key = trim_key_value_delimiters(key.substr(1));
  return key;
}

// "api_key=..." and "token:..." glued to their value, also inside compact JSON such as
// {"api_key":"..."} or "apiKey":"..." (the quotes are ignored for the match).
std::string without_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '"' && c != '\'') out.push_back(c);
  return out;
}

bool holds_glued_credential(std::string_view lower) {
  return contains_any(
      without_quotes(lower),
      {"authorization=", "authorization:", "api_key=", "api_key:", "apikey=", "apikey:", "api-key=",
       "api-key:", "token=", "token:", "secret=", "secret:", "cookie=", "cookie:"});
}

// The authorization schemes whose next word is the credential. "Key", "Basic" and "Digest" are
// common words, so they count only right after an authorization key; a Digest credential is a
// list of parameters and is omitted to the end of the text.
enum class Scheme { None, Bearer, Key, Basic, Digest };
Scheme scheme_of(std::string_view lower) {
  auto word = trim_key_value_delimiters(lower);
  if (word == "bearer") return Scheme::Bearer;
  if (word == "key") return Scheme::Key;
  if (word == "basic") return Scheme::Basic;
  if (word == "digest") return Scheme::Digest;
  return Scheme::None;
}

// The scheme glued to an authorization key in one token, as in {"authorization":"Bearer.
Scheme glued_authorization_scheme(std::string_view lower) {
  const std::string unquoted = without_quotes(lower);
  for (std::string_view key : {"authorization:", "authorization="}) {
    auto at = unquoted.find(key);
    if (at != std::string::npos)
      return scheme_of(std::string_view(unquoted).substr(at + key.size()));
  }
  return Scheme::None;
}

}  // namespace

std::optional<std::string> redact_job_text(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  // Reply texts may hold any bytes; what is stored or returned is UTF-8.
  const std::string decoded = utf8::decode_lossy(*raw);
  const std::string_view text = decoded;
  std::string out;
  out.reserve(std::min<std::size_t>(text.size(), 2048));
  std::size_t out_chars = 0;
  bool pending = false;              // the previous word announced a credential
  bool after_authorization = false;  // ... and that word was an authorization key
  bool rest_omitted = false;         // a Digest credential runs to the end
  std::size_t pos = 0;
  while (out_chars < kMaxRedactedJobChars) {
    auto token = next_token(text, pos);
    if (token.empty()) break;
    auto lower = ascii_lower(token);
    auto key = credential_key_of(lower);
    bool payload = is_payload_scheme(lower) ||
                   base64::is_bare(token, bare_base64_longer_than(kMaxPayloadTokenBytes));
    std::string_view marker = payload ? kPayloadMarker : kCredentialMarker;
    std::string_view word = token;
    if (rest_omitted) {
      word = kCredentialMarker;
    } else if (is_credential_key(key)) {
      word = marker;
      pending = !pending;
      after_authorization = pending && key == "authorization";
    } else {
      Scheme scheme = scheme_of(lower);
      bool announced = pending;
      if (pending || lower.starts_with("bearer") || holds_glued_credential(lower))
        word = marker;
      else if (payload)
        word = kPayloadMarker;
      if (announced && after_authorization && scheme == Scheme::Digest) rest_omitted = true;
      pending =
          scheme == Scheme::Bearer || (announced && after_authorization && scheme != Scheme::None);
      if (!announced && word == kCredentialMarker) {
        Scheme glued = glued_authorization_scheme(lower);
        if (glued == Scheme::Digest) rest_omitted = true;
        if (glued != Scheme::None) pending = true;
      }
      after_authorization = false;
    }
    if (!out.empty()) {
      out.push_back(' ');
      ++out_chars;
    }
    out.append(word);
    out_chars += utf8::count_code_points(word);
  }
  out.resize(utf8::take_code_points(out, kMaxRedactedJobChars).size());
  if (out.empty()) return std::nullopt;
  return out;
}

std::string redact_api_keys(std::string text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (key.size() < kMinRedactedKeyBytes) continue;
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + log::kRedactedMarker.size()))
      text.replace(at, key.size(), log::kRedactedMarker);
  }
  return text;
}

}  // namespace velmora
