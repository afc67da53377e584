/*
 * Turns the raw bytes of an HTTP/1.x request into checked values. find_head_end locates the end of
 * a head in a buffer, and parse_request_head turns that text into a RequestHead that owns its
 * strings, or into the status and reason of a refusal. The parser keeps nothing between calls,
 * while ChunkedDecoder::feed carries its state from one call to the next, so a chunked body may
 * arrive split at any byte.
 */
#include "shell/loopback_http/request.hpp"

#include <algorithm>
#include <charconv>

#include "util/ascii_case.hpp"
#include "util/percent.hpp"

namespace velmora::http1 {
namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as large values and fall through.
// Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), while '@'
// (0x40) becomes 0x60, just below 'a'.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// `token` must be given in lower case, since only the list's elements are folded. "Foo, Close"
// matches "close"; "closed" does not, because whole elements are compared.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (ascii_lower(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The next line of the head without its line end (CRLF, or a bare LF).
std::string_view next_line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // Without a line feed the remaining text is the last line and `rest` becomes empty, which ends
  // the callers' loops.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

HeadError bad(std::string reason) {
  return HeadError{400, std::move(reason)};
}

// Fields that decide where a request goes, who sent it or where its body ends: one of each.
constexpr std::string_view kSingleFields[] = {"host", "origin", "content-length",
                                              "transfer-encoding"};

}  // namespace

// The view points into `headers`, so it is valid only while that vector and its strings stay
// unchanged.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

// An absent field and one sent with an empty value look the same here; use header() to tell them
// apart.
std::string RequestHead::header_or_empty(std::string_view name) const {
  return std::string(header(name).value_or(""));
}

std::optional<std::string> RequestHead::query_parameter(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // The name is decoded before the comparison, and a pair without "=" counts as a name with an
    // empty value.
    if (percent_decode(pair.substr(0, eq)) == name) {
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // Must come before the percent-decoding, or an encoded plus would turn into a space too:
      // "1+2%2B3" becomes "1 2%2B3", then "1 2+3".
      std::replace(value.begin(), value.end(), '+', ' ');
      return percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Returns an offset that counts the empty line: for "GET / HTTP/1.1\r\n\r\n" the line feed at 15
// is followed by CRLF, so the result is 18.
std::optional<std::size_t> find_head_end(std::string_view buffer) {
  // Tolerates bare LF line ends; a head that mixes them still ends at its first empty line.
  for (std::size_t i = buffer.find('\n'); i != std::string_view::npos;
       i = buffer.find('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::expected<RequestHead, HeadError> parse_request_head(std::string_view head) {
  RequestHead request;
  std::string_view rest = head;
  std::string_view line = next_line(rest);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a doubled space or a space inside the target is refused
  // rather than guessed at.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(bad("malformed request line"));
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!is_token(method)) return std::unexpected(bad("malformed method"));
  // Only targets that begin with a slash pass; a full URL or "*" is refused. The cast keeps bytes
  // from 0x80 up, negative where char is signed, from being taken for control characters.
  if (!target.starts_with('/') || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      }))
    return std::unexpected(bad("malformed request target"));
  if (version == "HTTP/1.1")
    request.minor_version = 1;
  else if (version == "HTTP/1.0")
    request.minor_version = 0;
  else
    return std::unexpected(HeadError{505, "unsupported HTTP version"});
  request.method = method;
  request.target = target;
  auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string_view::npos) request.query = target.substr(question + 1);

  while (!rest.empty()) {
    line = next_line(rest);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t')
      return std::unexpected(bad("folded header field"));
    auto colon = line.find(':');
    // The name is checked untrimmed, so "Host : x" is refused for the space before its colon.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return std::unexpected(bad("malformed header field"));
    std::string_view value = trim(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && u != '\t') || u == 0x7f;
        }))
      return std::unexpected(bad("control character in a header field"));
    std::string name = ascii_lower(line.substr(0, colon));
    // Looked up before the field is stored, so the first copy passes and the second is refused.
    // Names are already in lower case here, so "Host" and "HOST" count as one.
    if (std::find(std::begin(kSingleFields), std::end(kSingleFields), name) !=
            std::end(kSingleFields) &&
        request.header(name))
      return std::unexpected(bad("duplicate " + name + " header"));
    request.headers.emplace_back(std::move(name), std::string(value));
  }

  auto length = request.header("content-length");
  auto coding = request.header("transfer-encoding");
  if (length && coding) return std::unexpected(bad("both content-length and transfer-encoding"));
  if (length) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The whole value must be digits that fit 64 bits: "+5", "5, 5" and an overflowing number are
    // all refused.
    if (length->empty() || ec != std::errc() || end != length->data() + length->size())
      return std::unexpected(bad("malformed content-length"));
    request.content_length = value;
  }
  if (coding) {
    // Only the single coding passes; a list such as "gzip, chunked" gets 501 too.
    if (ascii_lower(*coding) != "chunked")
      return std::unexpected(HeadError{501, "unsupported transfer-encoding"});
    request.chunked = true;
  }
  std::string connection = request.header_or_empty("connection");
  // HTTP/1.1 connections stay open unless "close" is listed; HTTP/1.0 ones close unless
  // "keep-alive" is.
  request.keep_alive = request.minor_version == 1 ? !has_token(connection, "close")
                                                  : has_token(connection, "keep-alive");
  request.expect_continue = ascii_lower(request.header_or_empty("expect")) == "100-continue";
  return request;
}

// Each pass of the loop consumes input, changes state or returns through `finish`, which removes
// the used bytes in one erase. Done leaves the state at Trailer, so the next body needs a fresh
// decoder.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string& input, std::vector<std::uint8_t>& out,
                                            std::uint64_t max) {
  std::size_t used = 0;
  auto finish = [&](Status status) {
    input.erase(0, used);
    return status;
  };
  while (true) {
    std::string_view view = std::string_view(input).substr(used);
    switch (state_) {
      case State::Size:
      case State::Trailer: {
        auto end = view.find('\n');
        // An unfinished line is held to the limit as well, or input without a line feed could pile
        // up without end.
        if (end == std::string_view::npos)
          return finish(view.size() > kMaxChunkLineBytes ? Status::Malformed : Status::NeedMore);
        if (end > kMaxChunkLineBytes) return finish(Status::Malformed);
        std::string_view line = view.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        used += end + 1;
        if (state_ == State::Trailer) {
          if (line.empty()) return finish(Status::Done);
          trailer_bytes_ += end + 1;
          if (trailer_bytes_ > kMaxRequestHeadBytes) return finish(Status::TrailerTooLarge);
          continue;  // trailer fields are read and dropped
        }
        std::string_view digits = line.substr(0, line.find(';'));
        digits = trim(digits);
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        // The digits must be used up whole: "1a;x=y" gives 26, while "0x1a" stops at the "x" and
        // is malformed.
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
          return finish(Status::Malformed);
        if (size == 0) {
          state_ = State::Trailer;
          continue;
        }
        // Testing `size > max` first keeps `max - size` from wrapping. With max 100 and 60 bytes
        // held, a chunk of 40 fits and one of 41 is refused before its data is read.
        if (size > max || out.size() > max - size) return finish(Status::TooLarge);
        remaining_ = size;
        state_ = State::Data;
        continue;
      }
      case State::Data: {
        if (view.empty()) return finish(Status::NeedMore);
        // The minimum is taken in 64 bits, so a huge remaining count is not cut short before it is
        // compared.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, view.size()));
        out.insert(out.end(), view.begin(), view.begin() + static_cast<std::ptrdiff_t>(take));
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataEnd;
        continue;
      }
      case State::DataEnd: {
        if (view.starts_with("\r\n")) {
          used += 2;
        } else if (view.starts_with('\n')) {
          used += 1;
        } else if (view.empty() || view == "\r") {
          return finish(Status::NeedMore);
        } else {
          return finish(Status::Malformed);
        }
        state_ = State::Size;
        continue;
      }
    }
  }
}

}  // namespace velmora::http1
