// EXIF orientation: files that ImageMagick writes with each of the eight orientations (the stored
// pixels turned by ImageMagick's own operators) decode upright in every readable format that
// carries one, report upright sizes, and come out upright from the preview, the crop, the grid
// split and the sheet merge, while the stored original stays byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "support/command_payloads.hpp"
#include "support/harness.hpp"
#include "util/atomic_file.hpp"
#include "util/named_file.hpp"

namespace velmora::codec {
namespace {

namespace fs = std::filesystem;

using Rgb = std::array<int, 3>;

// Six distinct colours in a 3 x 2 grid of blocks: any of the eight turns moves some block.
constexpr Rgb kBlocks[2][3] = {{{{220, 30, 30}}, {{30, 200, 40}}, {{40, 60, 230}}},
                               {{{240, 220, 30}}, {{30, 210, 220}}, {{200, 40, 210}}}};

// The upright picture: blocks of `block` pixels, 3 wide and 2 high.
Image upright(std::uint32_t block) {
  Image image = blank_image(3 * block, 2 * block, PixelLayout::Rgb8);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c)
        image.pixels[(std::size_t{y} * image.width + x) * 3 + c] =
            static_cast<std::uint8_t>(kBlocks[y / block][x / block][c]);
  return image;
}

// The ImageMagick operator that turns the upright picture into the stored one of orientation o,
// and the name ImageMagick gives the orientation.
struct Turn {
  const char* stored_from_upright;
  const char* name;
};
constexpr Turn kTurns[9] = {{"", ""},
                            {"", "TopLeft"},
                            {"-flop", "TopRight"},
                            {"-rotate 180", "BottomRight"},
                            {"-flip", "BottomLeft"},
                            {"-transpose", "LeftTop"},
                            {"-rotate 270", "RightTop"},
                            {"-transverse", "RightBottom"},
                            {"-rotate 90", "LeftBottom"}};

// A TIFF-structured EXIF block holding only the orientation, in either byte order.
std::string exif_tiff(int orientation, bool big_endian) {
  auto u16 = [&](int v) {
    return big_endian ? std::string{char(v >> 8), char(v & 0xff)}
                      : std::string{char(v & 0xff), char(v >> 8)};
  };
  auto u32 = [&](int v) { return big_endian ? u16(0) + u16(v) : u16(v) + u16(0); };
  return std::string(big_endian ? "MM" : "II") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) +
         u32(1) + u16(orientation) + u16(0) + u32(0);
}

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
}

std::string read(const fs::path& path) {
  return read_named_file(path, 1u << 30).value_or("");
}

// The PNG with an eXIf chunk right after its header.
std::string with_exif_chunk(const std::string& png, const std::string& exif) {
  std::string chunk;
  append_png_chunk(chunk, "eXIf", exif);
  return png.substr(0, 33) + chunk + png.substr(33);
}

// A simple WebP file as an extended one: VP8X (with the EXIF flag), its image chunk, EXIF.
std::string with_exif_chunk_webp(const std::string& webp, std::uint32_t width, std::uint32_t height,
                                 const std::string& exif) {
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  std::string body = "WEBPVP8X" + le(10, 4) + le(0x08, 4) + le(width - 1, 3) + le(height - 1, 3);
  body += webp.substr(12);
  body += "EXIF" + le(static_cast<std::uint32_t>(exif.size()), 4) + exif;
  if (exif.size() % 2) body.push_back('\0');
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

Rgb rgb_at(const Image& rgba, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = rgba.pixels.data() + (std::size_t{y} * rgba.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// Every block of an upright picture of `width` x `height`, looked at in its middle.
void expect_upright_blocks(const Image& image, std::uint32_t width, std::uint32_t height,
                           int tolerance) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  const Image rgba = to_rgba8(image);
  for (int by = 0; by < 2; ++by)
    for (int bx = 0; bx < 3; ++bx) {
      const auto x = static_cast<std::uint32_t>((bx + 0.5) * width / 3);
      const auto y = static_cast<std::uint32_t>((by + 0.5) * height / 2);
      const Rgb got = rgb_at(rgba, x, y);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], kBlocks[by][bx][c], tolerance)
            << "block " << bx << "," << by << " channel " << c;
    }
}

class OrientationFiles : public ::testing::Test {
 protected:
  test::TempDir dir_;

  fs::path upright_png(std::uint32_t block) {
    fs::path path = dir_.path() / ("upright-" + std::to_string(block) + ".png");
    if (!fs::exists(path)) write_file_atomically(path, *encode_png(upright(block)));
    return path;
  }
  // The stored picture of orientation o, written by ImageMagick in `format` with `options`.
  fs::path stored(std::uint32_t block, int o, const std::string& name, const std::string& options) {
    fs::path out = dir_.path() / name;
    run("convert '" + upright_png(block).string() + "' " + kTurns[o].stored_from_upright + " " +
        options + " '" + out.string() + "'");
    return out;
  }
  // A JPEG of orientation o: ImageMagick encodes it and embeds the EXIF block.
  fs::path jpeg(std::uint32_t block, int o) {
    fs::path exif = dir_.path() / ("o" + std::to_string(o) + ".exif");
    write_file_atomically(exif, "Exif" + std::string(2, '\0') + exif_tiff(o, o % 2 == 1));
    return stored(block, o, "o" + std::to_string(o) + "-" + std::to_string(block) + ".jpg",
                  "-quality 95 -profile 'APP1:" + exif.string() + "'");
  }
};

TEST_F(OrientationFiles, EveryOrientationDecodesUprightInEveryFormatThatCarriesOne) {
  constexpr std::uint32_t kBlock = 16;
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const bool turned = o >= 5;
    const std::uint32_t stored_w = turned ? 2 * kBlock : 3 * kBlock;
    const std::uint32_t stored_h = turned ? 3 * kBlock : 2 * kBlock;
    const std::string exif = exif_tiff(o, o % 2 == 0);
    const std::string tiff_orient = std::string(" -orient ") + kTurns[o].name;
    struct Case {
      const char* name;
      std::string bytes;
      int tolerance;
    } cases[] = {
        {"jpeg", read(jpeg(kBlock, o)), 6},
        {"tiff", read(stored(kBlock, o, "s.tif", "-compress none" + tiff_orient)), 0},
        {"tiff palette", read(stored(kBlock, o, "p.tif", "-type Palette" + tiff_orient)), 0},
        {"png eXIf", with_exif_chunk(read(stored(kBlock, o, "s.png", "")), exif), 0},
        {"png eXIf with header",
         with_exif_chunk(read(stored(kBlock, o, "s.png", "")),
                         "Exif" + std::string(2, '\0') + exif),
         0},
        {"webp EXIF",
         with_exif_chunk_webp(read(stored(kBlock, o, "s.webp", "-define webp:lossless=true")),
                              stored_w, stored_h, exif),
         0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto dims = probe_dimensions(as_bytes(c.bytes));
      ASSERT_TRUE(dims) << dims.error();
      EXPECT_EQ(dims->width, 3 * kBlock);
      EXPECT_EQ(dims->height, 2 * kBlock);
      auto image = decode_image(as_bytes(c.bytes));
      ASSERT_TRUE(image) << image.error();
      expect_upright_blocks(*image, 3 * kBlock, 2 * kBlock, c.tolerance);
    }
  }
}

TEST_F(OrientationFiles, ImageMagickReadsTheFixturesAsTheUprightPicture) {
  // The fixtures' turns are checked against ImageMagick's own reading of the tag, so the test
  // above does not rest on this file's idea of the eight orientations.
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const fs::path file = jpeg(16, o);
    const fs::path back = dir_.path() / "back.png";
    run("convert '" + file.string() + "' -auto-orient '" + back.string() + "'");
    auto image = decode_image(as_bytes(read(back)));
    ASSERT_TRUE(image) << image.error();
    expect_upright_blocks(*image, 48, 32, 6);
  }
}

// Through the commands, on photographs large enough for a preview.
class OrientedCommands : public OrientationFiles {
 protected:
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();

  Image decoded(const test::Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    if (!reply.ok) return {};
    auto image = decode_image(as_bytes(read(reply.value.get<std::string>())));
    EXPECT_TRUE(image) << image.error();
    return image ? *image : Image{};
  }
};

TEST_F(OrientedCommands, PreviewCropSplitAndSheetComeOutUpright) {
  constexpr std::uint32_t kBlock = 800;  // 2400 x 1600 upright: heavy enough for a preview
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const fs::path file = jpeg(kBlock, o);
    const std::string original = read(file);

    auto prepared = app_->call("prepare_node_image_source",
                               {{"source", file.string()}, {"maxPreviewDimension", 96}});
    ASSERT_TRUE(prepared.ok) << prepared.value.dump();
    EXPECT_EQ(prepared.value["aspectRatio"], "3:2");
    EXPECT_EQ(read(prepared.value["imagePath"].get<std::string>()), original);
    expect_upright_blocks(decoded(test::Reply{true, prepared.value["previewImagePath"]}), 96, 64,
                          12);

    // The rectangle is in upright pixels: two blocks wide, one high, from the second column.
    Image cut = decoded(app_->call("crop_image_source", {{"payload",
                                                          {{"source", file.string()},
                                                           {"cropX", kBlock},
                                                           {"cropY", kBlock},
                                                           {"cropWidth", 2 * kBlock},
                                                           {"cropHeight", kBlock}}}}));
    ASSERT_EQ(cut.width, 2 * kBlock);
    ASSERT_EQ(cut.height, kBlock);
    const Image cut_rgba = to_rgba8(cut);
    for (int bx = 0; bx < 2; ++bx)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(rgb_at(cut_rgba, bx * kBlock + kBlock / 2, kBlock / 2)[c],
                    kBlocks[1][bx + 1][c], 6);

    auto tiles =
        app_->call("split_image_source", {{"source", file.string()}, {"rows", 2}, {"cols", 3}});
    ASSERT_TRUE(tiles.ok) << tiles.value.dump();
    ASSERT_EQ(tiles.value.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      Image tile = decoded(test::Reply{true, tiles.value[i]});
      ASSERT_EQ(tile.width, kBlock);
      ASSERT_EQ(tile.height, kBlock);
      const Rgb got = rgb_at(to_rgba8(tile), kBlock / 2, kBlock / 2);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], kBlocks[i / 3][i % 3][c], 6) << "tile " << i;
    }

    Json sheet = test::storyboard_sheet_payload(Json::array({file.string()}), 1, 1);
    sheet["backgroundColor"] = "#000000";
    sheet["maxDimension"] = 1200;
    auto merged = app_->call("merge_storyboard_images", {{"payload", sheet}});
    ASSERT_TRUE(merged.ok) << merged.value.dump();
    EXPECT_EQ(merged.value["cellWidth"], 1200);
    EXPECT_EQ(merged.value["cellHeight"], 800);
    expect_upright_blocks(decoded(test::Reply{true, merged.value["imagePath"]}), 1200, 800, 12);
  }
}

}  // namespace
}  // namespace velmora::codec
