// Netpbm of our own: PBM, PGM and PPM in text (P1-P3) and binary (P4-P6) form and PAM (P7).
// Up to 255 levels give 8-bit channels, more give 16-bit; values are scaled to the full range.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

// Returns the bare error type, which converts to the result of the header parser and of the
// decoder alike.
std::unexpected<std::string> pnm_error(std::string_view what) {
  return std::unexpected(fmt::format("Format error decoding Pnm: {}", what));
}

// The defaults matter: bitmaps P1 and P4 state no maximum value and keep 1, and a PAM header may
// leave out DEPTH or MAXVAL.
struct PnmHeader {
  char kind = 0;
  std::uint32_t width = 0, height = 0, maxval = 1, depth = 1;
  std::string tuple_type;
  std::size_t data_offset = 0;
};

// A cursor over the file bytes, shared by the header parser and the text pixel loop. It can be
// copied and assigned, which the P1 loop uses to move it.
class Tokens {
 public:
  explicit Tokens(ByteView b, std::size_t pos) : b_(b), pos_(pos) {}
  // The next white-space separated token; comments run from "#" to the end of the line.
  std::optional<std::string> next() {
    // Loops because white space and comments may alternate several times before a token.
    for (;;) {
      while (pos_ < b_.size() && std::isspace(b_[pos_])) ++pos_;
      if (pos_ < b_.size() && b_[pos_] == '#') {
        while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
        continue;
      }
      break;
    }
    std::size_t start = pos_;
    while (pos_ < b_.size() && !std::isspace(b_[pos_]) && b_[pos_] != '#') ++pos_;
    // An empty token means that the data has ended, since the scan above stops at once only there.
    if (start == pos_) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b_.data()) + start, pos_ - start);
  }
  std::optional<std::uint32_t> number() {
    auto t = next();
    // Ten digits are enough for the largest 32-bit value, 4294967295, and keep the sum below far
    // from overflowing 64 bits.
    if (!t || t->empty() || t->size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : *t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  // The rest of the current line, trimmed at both ends. The newline stays unread, so an empty
  // value gives an empty string and does not swallow the next header line.
  std::optional<std::string> line() {
    while (pos_ < b_.size() && (b_[pos_] == ' ' || b_[pos_] == '\t')) ++pos_;
    std::size_t start = pos_;
    while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
    std::string s(reinterpret_cast<const char*>(b_.data()) + start, pos_ - start);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  }
  std::size_t pos() const { return pos_; }
  void skip_one() {
    if (pos_ < b_.size()) ++pos_;
  }

 private:
  ByteView b_;
  std::size_t pos_;
};

// Needs at least the two magic bytes, of which the second gives the kind. PAM headers are key and
// value pairs in any order, the older kinds bare numbers in a fixed order. On success maxval is 1
// to 65535 and depth 1 to 4, which the decoder relies on for its division and its layout lookup.
std::expected<PnmHeader, std::string> read_header(ByteView b) {
  PnmHeader h;
  h.kind = static_cast<char>(b[1]);
  Tokens t(b, 2);
  if (h.kind == '7') {
    bool have_w = false, have_h = false;
    for (;;) {
      auto key = t.next();
      if (!key) return pnm_error("truncated PAM header");
      if (*key == "ENDHDR") break;
      if (*key == "TUPLTYPE") {
        // Read as a line, not as a token, because the value is text rather than a number and may
        // be empty.
        auto v = t.line();
        h.tuple_type = v.value_or("");
        continue;
      }
      auto value = t.number();
      if (!value) return pnm_error("invalid PAM header value");
      if (*key == "WIDTH")
        h.width = *value, have_w = true;
      else if (*key == "HEIGHT")
        h.height = *value, have_h = true;
      else if (*key == "DEPTH")
        h.depth = *value;
      else if (*key == "MAXVAL")
        h.maxval = *value;
      else
        return pnm_error("unknown PAM header line");
    }
    if (!have_w || !have_h) return pnm_error("missing PAM size");
    if (h.depth < 1 || h.depth > 4) return pnm_error("unsupported PAM depth");
  } else {
    auto w = t.number();
    auto hh = t.number();
    if (!w || !hh) return pnm_error("invalid size");
    h.width = *w, h.height = *hh;
    if (h.kind != '1' && h.kind != '4') {
      auto m = t.number();
      if (!m) return pnm_error("invalid maximum value");
      h.maxval = *m;
    }
    h.depth = (h.kind == '3' || h.kind == '6') ? 3 : 1;
  }
  if (h.maxval == 0 || h.maxval > 65535) return pnm_error("invalid maximum value");
  // Exactly one byte is skipped: a first pixel byte of 0x20 or 0x0a looks like white space but
  // belongs to the picture.
  t.skip_one();  // the single white-space byte before binary data
  h.data_offset = t.pos();
  return h;
}

}  // namespace

ProbeResult probe_pnm(ByteView bytes) {
  auto h = read_header(bytes);
  if (!h) return std::unexpected(h.error());
  return Dimensions{h->width, h->height};
}

// Parses the header, checks the budget before allocating, then takes one of three paths: text
// samples, packed P4 bits, or binary samples. Text and binary samples go through `store` for
// scaling; P4 writes 0 or 255 directly.
DecodeResult decode_pnm(ByteView bytes, std::uint64_t budget) {
  auto parsed = read_header(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const PnmHeader& h = *parsed;
  const bool bitmap = h.kind == '1' || h.kind == '4' ||
                      (h.kind == '7' && h.tuple_type.starts_with("BLACKANDWHITE"));
  const bool wide = h.maxval > 255;
  static constexpr PixelLayout narrow_layouts[] = {PixelLayout::L8, PixelLayout::La8,
                                                   PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout wide_layouts[] = {PixelLayout::L16, PixelLayout::La16,
                                                 PixelLayout::Rgb16, PixelLayout::Rgba16};
  // Depth counts channels from 1, so depth 3 picks entry 2, an RGB layout.
  const PixelLayout layout = (wide ? wide_layouts : narrow_layouts)[h.depth - 1];
  auto ok = check_budget(h.width, h.height, bytes_per_pixel(layout), budget);
  if (!ok) return std::unexpected(ok.error());
  Image image{h.width, h.height, layout, {}};
  image.pixels.resize(image.row_bytes() * h.height);
  const std::size_t samples = std::size_t{h.width} * h.height * h.depth;

  // Puts sample `i` into the image, scaled to the full channel range and rounded to nearest. With
  // maxval 100, a value of 50 gives (12750 + 50) / 100 = 128. Values above maxval are clamped
  // first, so the result fits the channel.
  auto store = [&](std::size_t i, std::uint32_t v) {
    if (v > h.maxval) v = h.maxval;
    if (wide) {
      auto s = static_cast<std::uint16_t>((v * 65535ull + h.maxval / 2) / h.maxval);
      // Copied bytewise in native order, as the pixel buffer is an array of bytes.
      std::memcpy(image.pixels.data() + 2 * i, &s, 2);
    } else {
      image.pixels[i] = static_cast<std::uint8_t>((v * 255u + h.maxval / 2) / h.maxval);
    }
  };

  if (h.kind == '1' || h.kind == '2' || h.kind == '3') {
    Tokens t(bytes, h.data_offset);
    for (std::size_t i = 0; i < samples; ++i) {
      std::optional<std::uint32_t> v;
      if (h.kind == '1') {
        // Bitmap digits may stand without separators.
        std::size_t p = t.pos();
        while (p < bytes.size() && bytes[p] != '0' && bytes[p] != '1') ++p;
        if (p >= bytes.size()) return pnm_error("truncated pixel data");
        v = bytes[p] == '1' ? 0u : 1u;  // 1 is black
        // Continues one byte after the digit. Reading tokens instead would take a run such as 0110
        // as a single number, not four pixels.
        Tokens next(bytes, p + 1);
        t = next;
      } else {
        v = t.number();
        if (!v) return pnm_error("truncated pixel data");
      }
      store(i, *v);
    }
    return image;
  }

  const std::uint8_t* data = bytes.data() + h.data_offset;
  // Taking the smaller value keeps the subtraction from wrapping.
  const std::size_t available = bytes.size() - std::min(bytes.size(), h.data_offset);
  if (h.kind == '4') {
    // Each row is padded to whole bytes: a width of 10 takes 2 bytes, with the last 6 bits unused.
    const std::size_t stride = (std::size_t{h.width} + 7) / 8;
    if (available < stride * h.height) return pnm_error("truncated pixel data");
    for (std::uint32_t y = 0; y < h.height; ++y)
      for (std::uint32_t x = 0; x < h.width; ++x) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 of the row, shifted right by
        // 5.
        bool black = (data[y * stride + x / 8] >> (7 - x % 8)) & 1;
        image.pixels[std::size_t{y} * h.width + x] = black ? 0 : 255;
      }
    return image;
  }
  const std::size_t sample_bytes = wide ? 2 : 1;
  // Checked once for the whole picture, so the loop can read without tests. Bytes beyond the last
  // sample are ignored.
  if (available < samples * sample_bytes) return pnm_error("truncated pixel data");
  for (std::size_t i = 0; i < samples; ++i) {
    // Two-byte samples are stored high byte first: 01 02 reads as 258.
    std::uint32_t v = wide ? (std::uint32_t{data[2 * i]} << 8 | data[2 * i + 1]) : data[i];
    // Any non-zero sample becomes maxval, so `store` yields just the two ends of the range. P1 and
    // P4 have returned by now.
    if (bitmap) v = v ? h.maxval : 0;  // PAM bitmaps store 1 as white
    store(i, v);
  }
  return image;
}

}  // namespace velmora::codec::detail
