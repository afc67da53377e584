#pragma once
// The per-format readers behind probe_dimensions and decode_image (codec internals).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "image_codec/codec.hpp"

namespace velmora::codec::detail {

using ProbeResult = std::expected<Dimensions, std::string>;
using DecodeResult = std::expected<Image, std::string>;

// Fails when `count` pixels of `bytes_each` bytes (one or more buffers) would pass the budget.
std::expected<void, std::string> check_budget(std::uint64_t width, std::uint64_t height,
                                              std::uint64_t bytes_each, std::uint64_t budget);

// Reads bytes in order from a view, failing cleanly at the end.
class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}
  bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  void seek(std::size_t pos) { pos_ = pos <= bytes_.size() ? pos : bytes_.size(); }
  const std::uint8_t* here() const { return bytes_.data() + pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16le() {
    std::uint16_t v = static_cast<std::uint16_t>(bytes_[pos_] | bytes_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32le() {
    std::uint32_t v = std::uint32_t{bytes_[pos_]} | std::uint32_t{bytes_[pos_ + 1]} << 8 |
                      std::uint32_t{bytes_[pos_ + 2]} << 16 | std::uint32_t{bytes_[pos_ + 3]} << 24;
    pos_ += 4;
    return v;
  }
  std::uint32_t u32be() {
    std::uint32_t v = std::uint32_t{bytes_[pos_]} << 24 | std::uint32_t{bytes_[pos_ + 1]} << 16 |
                      std::uint32_t{bytes_[pos_ + 2]} << 8 | std::uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return v;
  }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

#define VELMORA_IMAGE_READER(name)          \
  ProbeResult probe_##name(ByteView bytes); \
  DecodeResult decode_##name(ByteView bytes, std::uint64_t budget);

VELMORA_IMAGE_READER(png)
VELMORA_IMAGE_READER(jpeg)
VELMORA_IMAGE_READER(gif)
VELMORA_IMAGE_READER(webp)
VELMORA_IMAGE_READER(pnm)
VELMORA_IMAGE_READER(tiff)
VELMORA_IMAGE_READER(dds)
VELMORA_IMAGE_READER(bmp)
VELMORA_IMAGE_READER(ico)
VELMORA_IMAGE_READER(hdr)
VELMORA_IMAGE_READER(exr)
VELMORA_IMAGE_READER(farbfeld)
VELMORA_IMAGE_READER(qoi)
#undef VELMORA_IMAGE_READER

// A JPEG decoded row by row straight into the triangle resizer (no turning applied).
DecodeResult decode_jpeg_resized(ByteView bytes, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t budget);

// A BMP device-independent bitmap without its file header, as ICO files embed it (the stored
// height covers the image and its AND mask).
ProbeResult probe_dib(ByteView bytes, bool in_icon);
DecodeResult decode_dib(ByteView bytes, std::size_t pixel_offset, bool in_icon,
                        std::uint64_t budget);

}  // namespace velmora::codec::detail
