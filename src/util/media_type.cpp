#include "util/media_type.hpp"

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/http_client.hpp"

namespace velmora {
namespace {

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  std::size_t pos() const { return pos_; }
  void skip_ows() {
    while (!done() && is_ows(peek())) ++pos_;
  }
  std::string_view token() {
    std::size_t start = pos_;
    while (!done() && http::is_token_char(peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> error_at(std::string_view what, std::size_t pos) {
  return std::unexpected(fmt::format("{} at position {}", what, pos));
}

}  // namespace

std::optional<std::string_view> MediaType::param(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : params)
    if (key == wanted) return std::string_view(value);
  return std::nullopt;
}

std::string MediaType::to_string() const {
  std::string out = type + "/" + subtype;
  for (const auto& [name, value] : params) {
    bool token = !value.empty();
    for (char c : value) token = token && http::is_token_char(c);
    if (token) {
      out += fmt::format("; {}={}", name, value);
      continue;
    }
    std::string quoted = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    out += fmt::format("; {}={}\"", name, quoted);
  }
  return out;
}

std::expected<MediaType, std::string> parse_media_type(std::string_view text) {
  Cursor in(text);
  in.skip_ows();
  MediaType media;
  media.type = ascii_lower(in.token());
  if (media.type.empty()) return error_at("missing type", in.pos());
  if (in.done() || in.peek() != '/') return error_at("missing a slash after the type", in.pos());
  in.advance();
  media.subtype = ascii_lower(in.token());
  if (media.subtype.empty()) return error_at("missing subtype", in.pos());
  in.skip_ows();
  while (!in.done()) {
    if (in.peek() != ';') return error_at("invalid character", in.pos());
    in.advance();
    in.skip_ows();
    if (in.done()) break;  // a trailing ";"
    if (in.peek() == ';') continue;
    std::string name = ascii_lower(in.token());
    if (name.empty()) return error_at("invalid parameter name", in.pos());
    if (in.done() || in.peek() != '=') return error_at("parameter without a value", in.pos());
    in.advance();
    std::string value;
    if (!in.done() && in.peek() == '"') {
      in.advance();
      bool closed = false;
      while (!in.done()) {
        char c = in.peek();
        in.advance();
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && !in.done()) {
          c = in.peek();
          in.advance();
        }
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
          return error_at("invalid character in a quoted value", in.pos() - 1);
        value += c;
      }
      if (!closed) return error_at("unterminated quoted value", in.pos());
    } else {
      value = std::string(in.token());
      if (value.empty()) return error_at("parameter without a value", in.pos());
    }
    media.params.emplace_back(std::move(name), std::move(value));
    in.skip_ows();
  }
  return media;
}

}  // namespace velmora
