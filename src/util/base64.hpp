#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base64 {

std::string encode(std::string_view bytes);
std::string encode(const std::vector<std::uint8_t>& bytes);

// The length of the padded encoding of `bytes` bytes.
constexpr std::size_t encoded_length(std::size_t bytes) {
  return (bytes / 3 + (bytes % 3 != 0)) * 4;
}

// Encodes bytes that arrive in pieces of any size, appending the text to `out` as it goes: a
// piece's last one or two bytes wait for the next piece, and `finish` writes them with padding.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  void add(std::string_view bytes);
  void finish();

 private:
  std::string& out_;
  unsigned char held_[2] = {};
  std::size_t held_size_ = 0;
};

// Strict canonical decoding: standard alphabet only, length a multiple of 4, padding only at the
// end, and the unused bits of the last character zero. Anything else gives nothing. Table-driven,
// for large texts such as the images a page sends.
std::optional<std::string> decode(std::string_view text);
// The same texts refused, read a character at a time, with a description of the first fault
// ("Invalid symbol 10, offset 4.", "Invalid padding", "Invalid last symbol 82, offset 3.",
// "Invalid input length.").
std::expected<std::string, std::string> decode_explained(std::string_view text);

// The same strict decoding straight into bytes.
std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view text);

// The six-bit value of a character of the standard alphabet; -1 for any other character.
int alphabet_value(char c);

// True for the characters of the standard alphabet (not "=").
bool is_alphabet_char(char c);

// What makes a text count as bare Base64, with no data URL around it. The readers of outside texts
// differ in all three points, so each names its own rule.
struct BareRule {
  // The text must be longer than this many bytes (counted without white space where it is removed).
  std::size_t longer_than = 0;
  enum class Alphabet {
    Standard,     // A to Z, a to z, 0 to 9, "+", "/" and "="
    AlsoUrlSafe,  // those and the URL-safe "-" and "_"
  } alphabet = Alphabet::Standard;
  enum class WhiteSpace {
    Refused,  // white space is a character outside the alphabet
    Removed,  // characters with the Unicode White_Space property are passed over
  } white_space = WhiteSpace::Refused;
};
// True when the text passes `rule`. Nothing is decoded: the padding and the length are not checked.
bool is_bare(std::string_view text, const BareRule& rule);

}  // namespace velmora::base64
