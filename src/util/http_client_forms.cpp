// Request pieces written by us: form encoding, multipart bodies and the header checks.
#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/http_client.hpp"
#include "util/uuid.hpp"

namespace velmora::http {
bool is_token_char(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (is_ascii_alnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

namespace {

// A name or file name inside a Content-Disposition line: quotes and line breaks are escaped the
// way browsers write form fields, so no part can break out of its header.
std::string escape_disposition(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

MultipartBody encode_multipart(const std::vector<MultipartPart>& parts) {
  std::string boundary = "----velmora-" + new_uuid_v4();
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    body +=
        fmt::format("Content-Disposition: form-data; name=\"{}\"", escape_disposition(part.name));
    if (part.filename) body += fmt::format("; filename=\"{}\"", escape_disposition(*part.filename));
    body += "\r\n";
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n";
    body += part.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace velmora::http
