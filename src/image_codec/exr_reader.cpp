// OpenEXR through the OpenEXR library, read from memory: 32-bit float RGB, or RGBA when the file
// has an alpha channel.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

// Lets the library read from memory. It only views the bytes, which must outlive it, and pos_
// never passes their end, so the subtraction in read cannot wrap.
class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(ByteView bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  // A read that cannot be met in full throws and copies nothing. The result tells whether bytes
  // remain, so reading exactly up to the end succeeds but returns false.
  bool read(char c[], int n) override {
    if (n < 0 || bytes_.size() - pos_ < static_cast<std::size_t>(n))
      throw std::runtime_error("unexpected end of file");
    std::memcpy(c, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return pos_ < bytes_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override {
    if (pos > bytes_.size()) throw std::runtime_error("seek past the end of file");
    pos_ = pos;
  }
  // Failures are thrown and not stored, so there is no error state to reset.
  void clear() override {}

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

std::string exr_error(const std::exception& e) {
  return std::string("Format error decoding OpenExr: ") + e.what();
}

// Both corners of the window belong to it, hence the + 1: columns 10 to 109 make a width of 100.
// The 64-bit sums keep extreme corners from overflowing.
Dimensions window_size(const Imf::Header& header) {
  const auto& w = header.dataWindow();
  auto width = static_cast<std::int64_t>(w.max.x) - w.min.x + 1;
  auto height = static_cast<std::int64_t>(w.max.y) - w.min.y + 1;
  return {static_cast<std::uint32_t>(std::clamp<std::int64_t>(width, 0, 0xffffffff)),
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(height, 0, 0xffffffff))};
}

}  // namespace

ProbeResult probe_exr(ByteView bytes) {
  // The library reports bad files by throwing; the exceptions are turned into error texts here so
  // that none reaches the caller.
  try {
    MemoryStream stream(bytes);
    Imf::InputFile file(stream, 1);
    return window_size(file.header());
  } catch (const std::exception& e) {
    return std::unexpected(exr_error(e));
  }
}

DecodeResult decode_exr(ByteView bytes, std::uint64_t budget) {
  try {
    MemoryStream stream(bytes);
    Imf::InputFile file(stream, 1);
    const Imf::Header& header = file.header();
    Dimensions dims = window_size(header);
    const bool alpha = header.channels().findChannel("A") != nullptr;
    Image image{dims.width, dims.height, alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F, {}};
    // The image has no pixels yet; the budget must be checked before the resize below allocates
    // them.
    auto ok = check_budget(dims.width, dims.height, bytes_per_pixel(image.layout), budget);
    if (!ok) return std::unexpected(ok.error());
    image.pixels.resize(image.row_bytes() * dims.height);
    const auto& window = header.dataWindow();
    const std::size_t xs = bytes_per_pixel(image.layout), ys = image.row_bytes();
    // The library finds a pixel by its window coordinates, so the base is moved back by the
    // window's corner. With a corner at (10, 5), pixel (10, 5) then falls on the first byte of the
    // buffer.
    char* origin = reinterpret_cast<char*>(image.pixels.data()) -
                   static_cast<std::ptrdiff_t>(window.min.x) * static_cast<std::ptrdiff_t>(xs) -
                   static_cast<std::ptrdiff_t>(window.min.y) * static_cast<std::ptrdiff_t>(ys);
    Imf::FrameBuffer frame;
    const char* names[] = {"R", "G", "B", "A"};
    // The channels are interleaved floats, 4 bytes apart. A colour channel that the file lacks is
    // filled with 0.
    for (unsigned c = 0; c < channel_count(image.layout); ++c)
      frame.insert(names[c],
                   Imf::Slice(Imf::FLOAT, origin + 4 * c, xs, ys, 1, 1, c == 3 ? 1.0 : 0.0));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    return image;
  } catch (const std::exception& e) {
    return std::unexpected(exr_error(e));
  }
}

}  // namespace velmora::codec::detail
