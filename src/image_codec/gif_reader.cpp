// GIF through giflib: the first frame placed on the logical screen, which is otherwise
// transparent; always 8-bit RGBA.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

// The library keeps a pointer to this struct, so it must outlive the handle; the callers declare
// it first for that reason. The position never exceeds the size.
struct GifSource {
  ByteView bytes;
  std::size_t pos = 0;
};

// At the end of the data fewer bytes than asked are copied and their number returned: 3 when 10
// are wanted and 3 remain. The library takes a short count as a read error.
int gif_read(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(count), source->bytes.size() - source->pos);
  std::memcpy(out, source->bytes.data() + source->pos, n);
  source->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// The library has no text for codes it does not know and returns null for them.
std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return fmt::format("Format error decoding Gif: {}", text ? text : "unknown error");
}

// Opening already reads the screen descriptor, so the screen size is available as soon as this
// succeeds.
std::expected<GifHandle, std::string> open_gif(GifSource& source) {
  int error = 0;
  GifHandle h(DGifOpen(&source, gif_read, &error));
  if (!h) return std::unexpected(gif_error(error));
  return h;
}

}  // namespace

ProbeResult probe_gif(ByteView bytes) {
  GifSource source{bytes};
  auto h = open_gif(source);
  if (!h) return std::unexpected(h.error());
  return Dimensions{static_cast<std::uint32_t>((*h)->SWidth),
                    static_cast<std::uint32_t>((*h)->SHeight)};
}

DecodeResult decode_gif(ByteView bytes, std::uint64_t budget) {
  GifSource source{bytes};
  auto h = open_gif(source);
  if (!h) return std::unexpected(h.error());
  GifFileType* gif = h->get();
  const auto width = static_cast<std::uint32_t>(gif->SWidth);
  const auto height = static_cast<std::uint32_t>(gif->SHeight);
  auto ok = check_budget(width, height, 4, budget);
  if (!ok) return std::unexpected(ok.error());

  // No index is negative, so -1 means that no colour is transparent.
  int transparent = -1;
  // Walks the records up to the first image and returns from inside the loop, so later frames are
  // not read.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE)
      return std::unexpected("Format error decoding Gif: the file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
      // The first byte is the block's length. Bit 0 of the flags says whether the index in byte 4
      // is in use.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1))
        transparent = ext[4];
      // The remaining sub-blocks must be read through, or the next record would be looked for in
      // the middle of this one.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR)
          return std::unexpected(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    const GifImageDesc& desc = gif->Image;
    // A frame's own colour map goes before the global one. Both may be missing, in which case the
    // frame leaves the screen transparent.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (desc.Width <= 0 || desc.Height <= 0) return blank_image(width, height, PixelLayout::Rgba8);
    // The index buffer gets what the screen's pixels leave of the budget; the first check passed,
    // so the subtraction cannot wrap. A check of its own is needed because a frame may be larger
    // than the screen.
    auto frame_ok = check_budget(static_cast<std::uint64_t>(desc.Width),
                                 static_cast<std::uint64_t>(desc.Height), 1,
                                 budget - std::uint64_t{width} * height * 4);
    if (!frame_ok) return std::unexpected(frame_ok.error());
    std::vector<GifPixelType> indices(static_cast<std::size_t>(desc.Width) * desc.Height);
    if (desc.Interlace) {
      // Interlaced rows arrive in four passes, for 10 rows as 0, 8, then 4, then 2, 6, then 1, 3,
      // 5, 7, 9. Each is stored at its final place, so the drawing below treats both kinds alike.
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < desc.Height; y += step[pass])
          if (DGifGetLine(gif, indices.data() + static_cast<std::size_t>(y) * desc.Width,
                          desc.Width) == GIF_ERROR)
            return std::unexpected(gif_error(gif->Error));
    } else {
      for (int y = 0; y < desc.Height; ++y)
        if (DGifGetLine(gif, indices.data() + static_cast<std::size_t>(y) * desc.Width,
                        desc.Width) == GIF_ERROR)
          return std::unexpected(gif_error(gif->Error));
    }
    Image image = blank_image(width, height, PixelLayout::Rgba8);
    // The frame is clipped to the screen: 10 columns placed at 5 on a screen 12 wide keep their
    // first 7.
    for (int y = 0; y < desc.Height; ++y) {
      long cy = desc.Top + y;
      if (cy < 0 || cy >= static_cast<long>(height)) continue;
      for (int x = 0; x < desc.Width; ++x) {
        long cx = desc.Left + x;
        if (cx < 0 || cx >= static_cast<long>(width)) continue;
        int index = indices[static_cast<std::size_t>(y) * desc.Width + x];
        // Skipped pixels stay transparent, as blank_image left them; this also covers indices
        // beyond the colour map.
        if (index == transparent || !map || index >= map->ColorCount) continue;
        std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(cy) * width + cx) * 4;
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        p[3] = 255;
      }
    }
    return image;
  }
}

}  // namespace velmora::codec::detail
