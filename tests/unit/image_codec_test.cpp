// The codec layer: signatures, header probe, decode into each format's own layout, the decode
// budget, RGBA conversion, crop, the PNG writer (checked by pngcheck) and the triangle resizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "image_codec/resize.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"

namespace velmora::codec {
namespace {

using test::pattern_value;

std::expected<Image, std::string> decode(const std::string& bytes) {
  return decode_image(as_bytes(bytes));
}

bool passes_pngcheck(const std::string& png, const std::filesystem::path& dir) {
  auto path = dir / "check.png";
  test::write_bytes(path, png);
  std::string command = "pngcheck -q '" + path.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

struct FormatCase {
  const char* name;
  std::string bytes;
  ImageFormat format;
  std::uint32_t width, height;
  PixelLayout layout;
};

TEST(ImageCodec, EveryReadableFormatDecodesToItsSizeAndLayout) {
  const FormatCase cases[] = {
      {"png rgba8", test::make_png(5, 3, 6, 8), ImageFormat::Png, 5, 3, PixelLayout::Rgba8},
      {"png grey16", test::make_png(4, 2, 0, 16), ImageFormat::Png, 4, 2, PixelLayout::L16},
      {"png rgb16", test::make_png(4, 2, 2, 16), ImageFormat::Png, 4, 2, PixelLayout::Rgb16},
      {"png palette+tRNS", test::make_png(4, 4, 3, 8), ImageFormat::Png, 4, 4, PixelLayout::Rgba8},
      {"png grey1", test::make_png(9, 2, 0, 1), ImageFormat::Png, 9, 2, PixelLayout::L8},
      {"jpeg", test::make_jpeg(16, 8), ImageFormat::Jpeg, 16, 8, PixelLayout::Rgb8},
      {"jpeg grey", test::make_jpeg(8, 8, true), ImageFormat::Jpeg, 8, 8, PixelLayout::L8},
      {"gif", test::make_gif(6, 5), ImageFormat::Gif, 6, 5, PixelLayout::Rgba8},
      {"webp", test::make_webp(7, 3, false), ImageFormat::WebP, 7, 3, PixelLayout::Rgb8},
      {"webp alpha", test::make_webp(7, 3, true), ImageFormat::WebP, 7, 3, PixelLayout::Rgba8},
      {"tiff16", test::make_tiff16(5, 9), ImageFormat::Tiff, 5, 9, PixelLayout::Rgb16},
      {"qoi", test::make_qoi(3, 4), ImageFormat::Qoi, 3, 4, PixelLayout::Rgba8},
      {"exr", test::make_exr(4, 3), ImageFormat::OpenExr, 4, 3, PixelLayout::Rgba32F},
      {"bmp", test::make_bmp24(5, 3), ImageFormat::Bmp, 5, 3, PixelLayout::Rgb8},
      {"ico", test::make_ico_with_bmp(16), ImageFormat::Ico, 16, 16, PixelLayout::Rgba8},
      {"ppm16", test::make_ppm16(3, 2), ImageFormat::Pnm, 3, 2, PixelLayout::Rgb16},
      {"pgm text", "P2 2 2 15 0 5 10 15\n", ImageFormat::Pnm, 2, 2, PixelLayout::L8},
      {"farbfeld", test::make_farbfeld(2, 3), ImageFormat::Farbfeld, 2, 3, PixelLayout::Rgba16},
      {"hdr", test::make_hdr(3, 2), ImageFormat::Hdr, 3, 2, PixelLayout::Rgb32F},
      {"dds dxt1", test::make_dds_dxt1(6, 5), ImageFormat::Dds, 6, 5, PixelLayout::Rgba8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_format(as_bytes(c.bytes)), c.format);
    auto dims = probe_dimensions(as_bytes(c.bytes));
    ASSERT_TRUE(dims) << dims.error();
    EXPECT_EQ(dims->width, c.width);
    EXPECT_EQ(dims->height, c.height);
    auto image = decode(c.bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(layout_name(image->layout), layout_name(c.layout));
    EXPECT_EQ(image->pixels.size(), image->row_bytes() * c.height);
  }
}

TEST(ImageCodec, DecodedPixelsMatchWhatWasEncoded) {
  // Lossless formats hold the pattern exactly.
  auto png = decode(test::make_png(5, 3, 6, 8));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels[(2 * 5 + 4) * 4 + 1], pattern_value(4, 2, 1));
  auto png16 = decode(test::make_png(4, 2, 0, 16));
  ASSERT_TRUE(png16);
  std::uint16_t v;
  std::memcpy(&v, png16->pixels.data() + 2 * 5, 2);  // pixel (1, 1)
  EXPECT_EQ(v, pattern_value(1, 1, 0) << 8 | (255 - pattern_value(1, 1, 0)));
  auto palette = decode(test::make_png(4, 4, 3, 8));
  ASSERT_TRUE(palette);
  EXPECT_EQ(palette->pixels[3 * 4 + 3], 0);    // (3, 0): index 3 is transparent
  EXPECT_EQ(palette->pixels[1 * 4 + 1], 255);  // (1, 0): green
  auto bmp = decode(test::make_bmp24(5, 3));
  ASSERT_TRUE(bmp);
  EXPECT_EQ(bmp->pixels[(0 * 5 + 2) * 3 + 0], pattern_value(2, 0, 0));  // top row first
  auto ico = decode(test::make_ico_with_bmp(16));
  ASSERT_TRUE(ico);
  EXPECT_EQ(ico->pixels[(3 * 16 + 1) * 4 + 3], 255);
  EXPECT_EQ(ico->pixels[(3 * 16 + 12) * 4 + 3], 0);
  auto gif = decode(test::make_gif(6, 5));
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->pixels[(0 * 6 + 3) * 4 + 3], 0);  // index 3 transparent
  EXPECT_EQ(gif->pixels[(0 * 6 + 2) * 4 + 2], 255);
  auto hdr = decode(test::make_hdr(3, 2));
  ASSERT_TRUE(hdr);
  float f[3];
  std::memcpy(f, hdr->pixels.data(), sizeof f);
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_FLOAT_EQ(f[1], 0.5f);
  auto exr = decode(test::make_exr(4, 3));
  ASSERT_TRUE(exr);
  float rgba[4];
  std::memcpy(rgba, exr->pixels.data(), sizeof rgba);
  EXPECT_FLOAT_EQ(rgba[2], 1.5f);
  EXPECT_FLOAT_EQ(rgba[3], 0.75f);
  auto dds = decode(test::make_dds_dxt1(6, 5));
  ASSERT_TRUE(dds);
  EXPECT_EQ(dds->pixels[0], 255);  // colour 0 is red
  EXPECT_EQ(dds->pixels[2], 0);
  auto pgm = decode("P2 2 2 15 0 5 10 15\n");
  ASSERT_TRUE(pgm);
  EXPECT_EQ(pgm->pixels[1], 85);
  EXPECT_EQ(pgm->pixels[3], 255);
}

TEST(ImageCodec, UnknownAndUnreadableContentIsRefusedAtTheProbe) {
  const std::string avif = std::string("\0\0\0\x1c", 4) + "ftypavif" + std::string(20, '\0');
  const std::string tga = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x02\0\x02\0\x20\x08", 18);
  const std::string pcx = std::string("\x0a\x05\x01\x08", 4) + std::string(124, '\0');
  EXPECT_EQ(detect_format(as_bytes(avif)), ImageFormat::Avif);
  EXPECT_FALSE(detect_format(as_bytes(tga)));
  EXPECT_FALSE(detect_format(as_bytes(pcx)));
  for (const auto& bytes : {avif, tga, pcx, std::string("<html>")}) {
    EXPECT_FALSE(probe_dimensions(as_bytes(bytes)));
    EXPECT_FALSE(decode(bytes));
  }
}

TEST(ImageCodec, DamagedPixelDataPassesTheProbeAndFailsTheDecode) {
  std::string png = test::make_png(64, 64, 2, 8);
  auto idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  for (std::size_t i = idat + 10; i < idat + 40; ++i) png[i] = static_cast<char>(png[i] ^ 0x5a);
  auto dims = probe_dimensions(as_bytes(png));
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->width, 64u);
  EXPECT_FALSE(decode(png));
  // A truncated JPEG behaves the same way.
  std::string jpeg = test::make_noisy_jpeg(256, 256, 90);
  jpeg.resize(jpeg.size() / 2);
  EXPECT_TRUE(probe_dimensions(as_bytes(jpeg)));
}

TEST(ImageCodec, AQoiWhoseDataCannotHoldItsPixelsIsRefused) {
  // One run of 62 pixels and the end marker: 62 pixels are there, a 63rd is not.
  auto qoi = [](std::uint32_t width, std::uint32_t height) {
    std::string bytes = "qoif";
    for (std::uint32_t v : {width, height})
      for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(v >> shift);
    bytes += std::string("\x04\x00\xfd", 3);  // four channels, sRGB, a run of 62
    return bytes + std::string(7, '\0') + '\x01';
  };
  EXPECT_TRUE(decode(qoi(62, 1)));
  EXPECT_TRUE(decode(qoi(2, 31)));
  for (auto [width, height] : {std::pair{63u, 1u}, {4u, 524291u}}) {
    auto image = decode(qoi(width, height));
    ASSERT_FALSE(image) << width << "x" << height;
    EXPECT_NE(image.error().find("truncated"), std::string::npos) << image.error();
  }
}

TEST(ImageCodec, TheBudgetIsCheckedBeforeAllocating) {
  // Headers that announce 30000 x 30000 pixels pass the probe and fail the decode at once.
  std::string png = test::with_png_size(test::make_png(1, 1, 6, 8), 30000, 30000);
  auto dims = probe_dimensions(as_bytes(png));
  ASSERT_TRUE(dims) << dims.error();
  EXPECT_EQ(dims->width, 30000u);
  auto image = decode(png);
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().find("Memory limit exceeded"), std::string::npos) << image.error();

  std::string ff = test::make_farbfeld(1, 1);
  ff[8] = ff[12] = 0, ff[9] = ff[13] = 0, ff[10] = ff[14] = 0x75, ff[11] = ff[15] = 0x30;
  EXPECT_TRUE(probe_dimensions(as_bytes(ff)));
  EXPECT_FALSE(decode(ff));

  // The limit and one past it, on the budget itself (a 4-byte-per-pixel image).
  std::string small = test::make_png(8, 8, 6, 8);
  EXPECT_TRUE(decode_image(as_bytes(small), 8 * 8 * 4));
  EXPECT_FALSE(decode_image(as_bytes(small), 8 * 8 * 4 - 1));
}

TEST(ImageCodec, RgbaConversionAndCrop) {
  Image grey16{2, 1, PixelLayout::La16, std::vector<std::uint8_t>(8)};
  std::uint16_t samples[4] = {65535, 32768, 0, 65535};
  std::memcpy(grey16.pixels.data(), samples, 8);
  Image rgba = to_rgba8(grey16);
  EXPECT_EQ(rgba.pixels, (std::vector<std::uint8_t>{255, 255, 255, 128, 0, 0, 0, 255}));
  Image floats{1, 1, PixelLayout::Rgb32F, std::vector<std::uint8_t>(12)};
  float f[3] = {-1.0f, 0.5f, 7.0f};
  std::memcpy(floats.pixels.data(), f, 12);
  EXPECT_EQ(to_rgba8(floats).pixels, (std::vector<std::uint8_t>{0, 128, 255, 255}));

  auto image = decode(test::make_png(10, 6, 2, 16));
  ASSERT_TRUE(image);
  Image cut = crop_image(*image, 8, 4, 5, 5);  // clamped to what remains
  EXPECT_EQ(cut.width, 2u);
  EXPECT_EQ(cut.height, 2u);
  EXPECT_EQ(cut.layout, PixelLayout::Rgb16);
  EXPECT_EQ(0, std::memcmp(cut.pixels.data(), image->pixels.data() + (4 * 10 + 8) * 6, 12));
}

TEST(ImageCodec, WrittenPngsRoundTripAndPassPngcheck) {
  test::TempDir dir;
  for (auto layout :
       {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L16,
        PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16}) {
    SCOPED_TRACE(std::string(layout_name(layout)));
    Image image = blank_image(13, 7, layout);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error();
    EXPECT_TRUE(passes_pngcheck(*png, dir.path()));
    auto back = decode(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->layout, layout);
    EXPECT_EQ(back->pixels, image.pixels);
    EXPECT_EQ(*png, *encode_png(image));  // deterministic
  }
  auto floats = encode_png(blank_image(2, 2, PixelLayout::Rgb32F));
  EXPECT_FALSE(floats);
  // Only IHDR, the caller's chunks, IDAT and IEND.
  PngChunk text{"tEXt", std::string("k\0v", 3)};
  auto png = encode_png(blank_image(3, 3, PixelLayout::Rgba8), std::span(&text, 1));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->find("tEXt"), 8u + 25 + 4);
  EXPECT_TRUE(passes_pngcheck(*png, dir.path()));
}

TEST(ImageCodec, TriangleResizeWidensItsSupportAndPremultipliesAlpha) {
  // A 1-pixel checkerboard shrunk by 4 averages to grey: every source pixel counts.
  Image board = blank_image(64, 64, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = board.pixels.data() + (y * 64 + x) * 4;
      p[0] = p[1] = p[2] = ((x + y) & 1) ? 255 : 0;
      p[3] = 255;
    }
  Image small = *resize_triangle(board, 16, 16, AlphaHandling::Premultiplied);
  ASSERT_EQ(small.width, 16u);
  for (std::uint32_t i = 0; i < 16 * 16; ++i) EXPECT_NEAR(small.pixels[4 * i], 128, 2);

  // A transparent red pixel next to an opaque blue one must not tint the blend red.
  Image pair = blank_image(2, 1, PixelLayout::Rgba8);
  std::uint8_t px[8] = {255, 0, 0, 0, 0, 0, 255, 255};
  std::memcpy(pair.pixels.data(), px, 8);
  Image one = *resize_triangle(pair, 1, 1, AlphaHandling::Premultiplied);
  EXPECT_EQ(one.pixels[0], 0);
  EXPECT_EQ(one.pixels[2], 255);
  EXPECT_NEAR(one.pixels[3], 128, 1);
  Image straight = *resize_triangle(pair, 1, 1, AlphaHandling::Straight);
  EXPECT_NEAR(straight.pixels[0], 128, 1);

  // Exact target sizes, never below 1.
  Image wide = *resize_triangle(board, 5000, 1, AlphaHandling::Premultiplied);
  EXPECT_EQ(wide.width, 5000u);
  EXPECT_EQ(resize_triangle(board, 0, 0, AlphaHandling::Premultiplied)->width, 1u);
}

TEST(ImageCodec, RowByRowResizesGiveTheWholeResizeOrItsPart) {
  // A JPEG resized as it decodes is the decoded image resized; grey is widened as to_rgba8 does.
  struct Target {
    std::uint32_t width, height;
  } targets[] = {{37, 19}, {301, 157}, {450, 200}, {1, 1}, {1, 157}};
  for (bool grey : {false, true})
    for (const Target& t : targets) {
      SCOPED_TRACE(std::to_string(t.width) + "x" + std::to_string(t.height) +
                   (grey ? " grey" : " rgb"));
      const std::string jpeg = test::make_jpeg(301, 157, grey);
      auto whole = resize_triangle(*decode(jpeg), t.width, t.height, AlphaHandling::Premultiplied);
      auto fused = decode_resized(as_bytes(jpeg), t.width, t.height);
      ASSERT_TRUE(whole && fused) << (fused ? whole.error() : fused.error());
      EXPECT_EQ(fused->width, t.width);
      EXPECT_EQ(fused->height, t.height);
      EXPECT_EQ(fused->pixels, whole->pixels);
    }

  // A region is the same pixels as cut out of the whole result, translucent pixels included;
  // a region past the edge is clipped to it.
  const Image rgba = *decode(test::make_png(90, 70, 6, 8));
  struct Region {
    std::uint32_t width, height;
    ResizeRegion region;
  } regions[] = {{40, 30, {5, 7, 20, 11}},
                 {400, 9, {390, 2, 50, 50}},
                 {3, 700, {0, 650, 3, 10}},
                 {90, 70, {89, 69, 1, 1}}};
  for (auto alpha : {AlphaHandling::Premultiplied, AlphaHandling::Straight})
    for (const Region& r : regions) {
      SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " at " +
                   std::to_string(r.region.x) + "," + std::to_string(r.region.y));
      auto whole = resize_triangle(rgba, r.width, r.height, alpha);
      auto part = resize_triangle(rgba, r.width, r.height, alpha, r.region);
      ASSERT_TRUE(whole && part);
      const Image expected =
          crop_image(*whole, r.region.x, r.region.y, r.region.width, r.region.height);
      EXPECT_EQ(part->width, expected.width);
      EXPECT_EQ(part->height, expected.height);
      EXPECT_EQ(part->pixels, expected.pixels);
    }

  // The budget covers the result and the working rows: a frame of 1 x 100,000 stretched to a
  // cover of 1024 columns is refused whole, and its visible part fits.
  const Image line = blank_image(1, 100000, PixelLayout::Rgba8);
  EXPECT_FALSE(resize_triangle(line, 1024, 102400000, AlphaHandling::Premultiplied));
  auto cell = resize_triangle(line, 1024, 102400000, AlphaHandling::Premultiplied,
                              ResizeRegion{0, 51200000, 1024, 1024});
  ASSERT_TRUE(cell) << cell.error();
  EXPECT_EQ(cell->pixels.size(), std::size_t{1024} * 1024 * 4);
}

}  // namespace
}  // namespace velmora::codec
