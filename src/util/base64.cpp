/*
 * Turns bytes into padded Base64 text and back, with one encoder and two decoders that accept the
 * same texts. Both `encode` overloads run through `Encoder`, which holds up to two bytes between
 * calls to `add`, so `finish` must come last to write them out. `decode` and `decode_bytes` share
 * a template that gives a result or nothing, while `decode_explained` goes through the text by
 * character to name its first fault. Both decoders take their values from `alphabet_value`, whose
 * ranges must agree with the order of `kAlphabet`. `is_bare` looks at characters and length alone.
 */
#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velmora::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the four characters of each whole group of three bytes at `to`.
void encode_groups(const unsigned char* from, std::size_t groups, char* to) {
  for (std::size_t g = 0; g < groups; ++g, from += 3, to += 4) {
    const unsigned n = (unsigned{from[0]} << 16) | (unsigned{from[1]} << 8) | from[2];
    to[0] = kAlphabet[(n >> 18) & 63];
    to[1] = kAlphabet[(n >> 12) & 63];
    to[2] = kAlphabet[(n >> 6) & 63];
    to[3] = kAlphabet[n & 63];
  }
}

// The strict decoding, table-driven, into a string or a byte vector.
template <class Bytes>
std::optional<Bytes> decode_strict(std::string_view text) {
  // Built on the first call for each `Bytes` type. Bytes outside the alphabet, "=" among them,
  // keep 0xff.
  static const auto table = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xff);
    for (int c = 0; c < 256; ++c)
      if (int v = alphabet_value(static_cast<char>(c)); v >= 0)
        values[c] = static_cast<std::uint8_t>(v);
    return values;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  // At most two "=" count as padding. A further one stays among the characters looked up and is
  // refused there: "A===" gives 2 here and fails on its second character.
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  Bytes out;
  // Eight characters ending in "==" make 8 / 4 * 3 - 2 = 4 bytes.
  out.resize(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  // A padded group is left to the code after the loop, which writes three bytes each time and
  // would run past the end of `out`.
  const std::size_t groups = text.size() / 4 - (pad != 0 ? 1 : 0);
  for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    const std::uint32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // Alphabet values stop at 63, so bit 7 can come only from a 0xff entry and one test covers all
    // four.
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  if (pad == 0) return out;
  // The last group: "xx==" holds one byte, "xxx=" two, and the bits they leave unused are zero.
  const std::uint32_t a = table[in[0]], b = table[in[1]], c = pad == 1 ? table[in[2]] : 0;
  if ((a | b | c) & 0x80) return std::nullopt;
  // "QQ==" has the values 16 and 16: the low four bits of the second are zero and the byte is 16 *
  // 4 + 1 = 65. "QR==" has 17 there, leaves a bit over and is refused, so each byte string has one
  // accepted text.
  if (pad == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0) return std::nullopt;
  o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  if (pad == 1) o[1] = static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2));
  return out;
}

}  // namespace

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_alphabet_char(char c) {
  return alphabet_value(c) >= 0;
}

bool is_bare(std::string_view text, const BareRule& rule) {
  const bool url_safe = rule.alphabet == BareRule::Alphabet::AlsoUrlSafe;
  const bool skip_white_space = rule.white_space == BareRule::WhiteSpace::Removed;
  std::size_t counted = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (skip_white_space) {
      const std::size_t start = pos;
      if (utf8::is_white_space(utf8::next_code_point(text, pos))) continue;
      if (pos - start != 1) return false;  // a character beyond ASCII
    } else {
      ++pos;
    }
    // "=" passes at any position, since only the set of characters matters here.
    if (!is_alphabet_char(c) && c != '=' && !(url_safe && (c == '-' || c == '_'))) return false;
    ++counted;
  }
  // Strictly more, so an empty text fails even when `longer_than` is 0.
  return counted > rule.longer_than;
}

// Completes the held group first, encodes whole groups straight from the piece, then holds the
// rest. Pieces of 2 and 5 bytes: the first is held; of the second, one byte completes the group,
// three make another and one is held.
void Encoder::add(std::string_view text) {
  auto bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  if (held_size_ > 0) {
    while (held_size_ < 2 && size > 0) {
      held_[held_size_++] = *bytes++;
      --size;
    }
    if (size == 0) return;
    const unsigned char group[3] = {held_[0], held_[1], *bytes++};
    --size;
    // Reset before the tail is stored below, which writes at `held_size_`.
    held_size_ = 0;
    const std::size_t at = out_.size();
    out_.resize(at + 4);
    encode_groups(group, 1, out_.data() + at);
  }
  const std::size_t groups = size / 3;
  const std::size_t at = out_.size();
  out_.resize(at + groups * 4);
  encode_groups(bytes, groups, out_.data() + at);
  bytes += groups * 3;
  for (size -= groups * 3; size > 0; --size) held_[held_size_++] = *bytes++;
}

// One held byte gives two characters and "==", two give three characters and "=". The held count
// returns to zero, so a second call adds nothing.
void Encoder::finish() {
  if (held_size_ == 0) return;
  const unsigned n = (unsigned{held_[0]} << 16) | (held_size_ == 2 ? unsigned{held_[1]} << 8 : 0u);
  out_ += kAlphabet[(n >> 18) & 63];
  out_ += kAlphabet[(n >> 12) & 63];
  out_ += held_size_ == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  out_ += '=';
  held_size_ = 0;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(encoded_length(bytes.size()));
  Encoder encoder(out);
  encoder.add(bytes);
  encoder.finish();
  return out;
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
  return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> decode_explained(std::string_view text) {
  // The first fault in reading order wins: a foreign character, then padding, then the length.
  std::size_t first_pad = text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=' || alphabet_value(c) >= 0) continue;
    return std::unexpected(
        fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), i));
  }
  if (first_pad != std::string_view::npos) {
    std::size_t pad = text.size() - first_pad;
    bool only_padding = text.substr(first_pad).find_first_not_of('=') == std::string_view::npos;
    // Past this check "=" stands only in the last one or two places, so the loop below meets it
    // only in the last group.
    if (!only_padding || pad > 2 || text.size() % 4 != 0) return std::unexpected("Invalid padding");
  }
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length.");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        ++pad;
        v[k] = 0;
      } else {
        v[k] = alphabet_value(c);
      }
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if ((pad == 2 && (v[1] & 0x0f) != 0) || (pad == 1 && (v[2] & 0x03) != 0)) {
      // The last character that carries data: for "QR==" this is 0 + 3 - 2 = 1, the "R".
      std::size_t at = i + 3 - static_cast<std::size_t>(pad);
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned char>(text[at]), at));
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view text) {
  return decode_strict<std::vector<std::uint8_t>>(text);
}

std::optional<std::string> decode(std::string_view text) {
  return decode_strict<std::string>(text);
}

}  // namespace velmora::base64
