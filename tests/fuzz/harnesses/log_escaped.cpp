// An outside text as it goes into a log line (log::escaped), and the redaction of the credentials
// of its authorization schemes (log::redact_authorization), which also scrubs service errors kept
// whole.
//
// The input's first byte chooses a credential's form; what follows is an outside text, and cut
// at its first "\n%%\n" the text before and after the credential. The outside text, escaped, is
// valid UTF-8 without a control character or a bare double quote, and its escapes read back as
// the text, decoded as UTF-8, with its authorization credentials redacted; a plain text (printable
// ASCII without a quote or a backslash) with nothing to redact stays as it is. The credential
// between the two texts is gone from both what the redaction and what the escaping give,
// whatever stands around it: a token after "Bearer", a credential of the "Key" or "Basic" schemes
// after an authorization key, and everything after "Digest" to the end of its line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/logging/redaction.hpp"
#include "support/fuzz_support.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;

constexpr std::string_view kSecret = "Zq7cred9Xw";

// The credential forms: what stands before the secret and after it.
struct Form {
  std::string_view before;
  std::string_view after;
};
constexpr Form kForms[] = {
    {"Bearer ", ""},
    {"Authorization: Bearer ", ""},
    {"Authorization: Key ", ""},
    {"Authorization: Basic ", ""},
    {"authorization=Basic ", ""},
    {"Proxy-Authorization: Basic ", ""},
    {R"("authorization": "Key )", R"(")"},
    {R"(Authorization: Digest username="u", realm="r", response=")", R"(", nc=00000001)"},
};

// The escapes of log::escaped read back, or nothing for a text it cannot have written.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') return std::nullopt;
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    if (++at == text.size()) return std::nullopt;
    switch (text[at]) {
      case '"':
      case '\\':
        out += text[at];
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'u': {
        const auto close = text.find('}', at);
        if (text.substr(at, 2) != "u{" || close == std::string_view::npos) return std::nullopt;
        const std::string digits(text.substr(at + 2, close - at - 2));
        if (digits.empty() || digits.size() > 2 ||
            digits.find_first_not_of("0123456789abcdef") != std::string::npos)
          return std::nullopt;
        const auto c = static_cast<char32_t>(std::stoul(digits, nullptr, 16));
        // The escapes of their own are written as such.
        if (!utf8::is_control(c) || c == '\n' || c == '\r' || c == '\t' || c == '\0')
          return std::nullopt;
        utf8::append_code_point(out, c);
        at = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void check_escaped(std::string_view text) {
  const std::string escaped = log::escaped(text);
  fuzz::check(utf8::is_valid(escaped), "an escaped text is not UTF-8");
  for (std::size_t pos = 0; pos < escaped.size();)
    fuzz::check(!utf8::is_control(utf8::next_code_point(escaped, pos)),
                "an escaped text holds a control character", escaped);
  const auto read = unescape(escaped);
  fuzz::check(read.has_value(), "an escaped text holds what the escaping does not write", escaped);
  const std::string redacted = log::redact_authorization(utf8::decode_lossy(text));
  fuzz::check(*read == redacted, "an escaped text reads back as another", escaped);
  bool plain = true;
  for (char c : text) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  if (plain && redacted == text)
    fuzz::check(escaped == text, "a plain text is escaped", escaped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choice = input.byte();
  const std::string_view text = input.rest();
  check_escaped(text);

  // A text that writes the secret itself says nothing of where it went.
  if (text.find(kSecret) != std::string_view::npos) return 0;
  fuzz::Cursor sides(text);
  const std::string_view before = sides.until(fuzz::kPartSeparator);
  const std::string_view after = sides.rest();
  const Form& form = kForms[choice % std::size(kForms)];
  // The schemes and keys in either letter case.
  const auto cased = [&](std::string_view words) {
    return choice & 0x80 ? utf8::to_upper(words) : std::string(words);
  };
  const std::string whole = std::string(before) + cased(form.before) + std::string(kSecret) +
                            cased(form.after) + std::string(after);
  const std::string redacted = log::redact_authorization(whole);
  fuzz::check(redacted.find(kSecret) == std::string::npos, "a credential is left by the redaction",
              redacted);
  const std::string escaped = log::escaped(whole);
  fuzz::check(escaped.find(kSecret) == std::string::npos,
              "a credential is left in an escaped text", escaped);
  return 0;
}
