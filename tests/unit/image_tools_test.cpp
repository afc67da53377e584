// Grid split and crop: the shared tile geometry, the tile layouts, the limits and failure texts,
// and the crop rectangle rules.
#include <gtest/gtest.h>

#include "commands/image/crop.hpp"
#include "commands/image/grid_split.hpp"
#include "image_codec/codec.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/base64.hpp"

namespace velmora::media {
namespace {

using codec::PixelLayout;

// Turns one tile of a reply back into pixels. The checks are EXPECT because ASSERT needs a
// function returning void, so a bad url is recorded as a failure and decoding carries on, ending
// in an empty Image.
codec::Image decode_data_url(const Json& url) {
  const std::string text = url.get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(text.starts_with(prefix));
  auto bytes = base64::decode(text.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  auto image = codec::decode_image(codec::as_bytes(bytes.value_or("")));
  EXPECT_TRUE(image);
  return image ? *image : codec::Image{};
}

// With thickness t, count - 1 lines are taken off first and the rest is shared out. For 100/3/5
// that is 100 - 10 = 90, so 30 each, starting at 0, 35 and 70. For 5/3/10 the lines shrink to 1
// pixel so that each tile keeps one.
TEST(GridGeometry, ThicknessIsReducedAndLeftoverPixelsGoFirst) {
  struct Case {
    std::uint32_t length, count, thickness;
    std::vector<std::uint32_t> sizes, origins;
  } cases[] = {
      {100, 3, 5, {30, 30, 30}, {0, 35, 70}},
      {5, 3, 10, {1, 1, 1}, {0, 2, 4}},
      {10, 3, 0, {4, 3, 3}, {0, 4, 7}},
      {101, 2, 1, {50, 50}, {0, 51}},
      {100, 2, 1, {50, 49}, {0, 51}},
      {7, 1, 50, {7}, {0}},  // a single tile ignores the thickness
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << "/" << c.count << "/" << c.thickness);
    // The same numbers run once as columns of a one-pixel-high image and once as rows of a
    // one-pixel-wide one, so both axes must follow the same rule.
    auto g = grid_geometry({1, c.count, c.thickness}, c.length, 1);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->widths, c.sizes);
    EXPECT_EQ(g->xs, c.origins);
    auto v = grid_geometry({c.count, 1, c.thickness}, 1, c.length);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->heights, c.sizes);
    EXPECT_EQ(v->ys, c.origins);
  }
  // Three tiles cannot each get a pixel from a length of 2, even with no line between them.
  EXPECT_EQ(grid_geometry({1, 3, 0}, 2, 10).error(), kLinesTooThick);
  EXPECT_EQ(grid_geometry({3, 1, 9}, 10, 2).error(), kLinesTooThick);
  // The tile limit and one past it.
  EXPECT_TRUE(grid_geometry({100, 100, 0}, 200, 200));
  // 200 pixels a side would be enough for 101 rows, so only the tile count, 10100, can cause this
  // failure.
  auto over = grid_geometry({101, 100, 0}, 200, 200);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "A grid of 101x100 tiles exceeds the limit of 10000 tiles");
  // A count of zero is treated as one undivided piece.
  EXPECT_EQ(split_length_evenly(10, 0), std::vector<std::uint32_t>{10});
}

class SplitImageTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();
  // The grid is taken by value, so adding the image leaves the caller's object alone.
  test::Reply split(const std::string& bytes, Json grid) {
    grid["imageBase64"] = base64::encode(bytes);
    return app_->call("split_image", grid);
  }
};

TEST_F(SplitImageTest, TilesAreCutAtTheGridOffsetsInTheSourceLayout) {
  // The odd width and even height make the axes differ: 101 - 1 gives 50 and 50, while 100 - 1 =
  // 99 gives 50 and 49.
  const std::string png = test::make_png(101, 100, 6, 8);
  auto source = codec::decode_image(codec::as_bytes(png));
  ASSERT_TRUE(source);
  auto reply = split(png, {{"rows", 2}, {"cols", 2}, {"lineThickness", 1}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_EQ(reply.value.size(), 4u);
  const std::uint32_t sizes[4][2] = {{50, 50}, {50, 50}, {50, 49}, {50, 49}};
  // Tiles come row by row, left to right, and the second of each axis starts at 51, after 50
  // pixels and the line.
  const std::uint32_t origins[4][2] = {{0, 0}, {51, 0}, {0, 51}, {51, 51}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    codec::Image tile = decode_data_url(reply.value[i]);
    EXPECT_EQ(tile.width, sizes[i][0]);
    EXPECT_EQ(tile.height, sizes[i][1]);
    EXPECT_EQ(tile.layout, PixelLayout::Rgba8);
    for (unsigned c = 0; c < 4; ++c)
      EXPECT_EQ(tile.pixels[c], test::pattern_value(origins[i][0], origins[i][1], c));
  }

  auto jpeg = split(test::make_jpeg(40, 20), {{"rows", 1}, {"cols", 2}});
  ASSERT_TRUE(jpeg.ok);
  EXPECT_EQ(decode_data_url(jpeg.value[0]).layout, PixelLayout::Rgb8);
  auto deep = split(test::make_png(8, 8, 2, 16), {{"rows", 2}, {"cols", 1}});
  ASSERT_TRUE(deep.ok);
  EXPECT_EQ(decode_data_url(deep.value[1]).layout, PixelLayout::Rgb16);
  // Zero rows and columns count as one each, so the whole picture comes back as a single tile.
  auto whole = split(png, {{"rows", 0}, {"cols", 0}});
  ASSERT_TRUE(whole.ok);
  ASSERT_EQ(whole.value.size(), 1u);
  EXPECT_EQ(decode_data_url(whole.value[0]).width, 101u);
}

TEST_F(SplitImageTest, Failures) {
  const std::string png = test::make_png(2, 4, 2, 8);
  auto thin = split(png, {{"rows", 1}, {"cols", 3}, {"lineThickness", 0}});
  EXPECT_EQ(thin.value, "分割线过粗，无法完成切割");
  // Called directly, since split() would encode the prefix along with the image. The command takes
  // bare base64 only.
  auto data_url = app_->call(
      "split_image",
      {{"imageBase64", "data:image/png;base64," + base64::encode(png)}, {"rows", 1}, {"cols", 1}});
  ASSERT_FALSE(data_url.ok);
  EXPECT_TRUE(data_url.value.get<std::string>().starts_with("Failed to decode base64: "))
      << data_url.value;
  // Empty text is valid base64 for no bytes, so the failure comes from loading, one stage later.
  auto empty = app_->call("split_image", {{"imageBase64", ""}, {"rows", 1}, {"cols", 1}});
  EXPECT_TRUE(empty.value.get<std::string>().starts_with("Failed to load image: ")) << empty.value;
  // This source decodes and is cut, then fails when a tile is encoded.
  auto hdr = split(test::make_hdr(4, 4), {{"rows", 2}, {"cols", 2}});
  EXPECT_TRUE(hdr.value.get<std::string>().starts_with("Failed to encode cropped image: "))
      << hdr.value;
  // The image is empty too, yet the error names the rows: arguments are checked before the image
  // is loaded.
  auto negative = app_->call("split_image", {{"imageBase64", ""}, {"rows", -1}, {"cols", 1}});
  EXPECT_TRUE(negative.value.get<std::string>().starts_with("invalid args `rows`"))
      << negative.value;
}

TEST(CropRectangle, RulesOfTheExplicitRectangleAndTheAspectRatio) {
  // The ratio comes last here, unlike in the payload, so that rectangle cases can leave it out.
  auto payload = [](std::optional<double> x, std::optional<double> y, std::optional<double> w,
                    std::optional<double> h, std::optional<std::string> ratio = std::nullopt) {
    return CropImageSourcePayload{"s", ratio, x, y, w, h};
  };
  // Edges are truncated and held inside the image, with at least one pixel left: x 5000 in a width
  // of 1000 becomes 999 with width 1. A zero or missing member drops the whole rectangle, and the
  // largest centred crop of the ratio is used, 1:1 by default.
  struct Case {
    const char* name;
    CropImageSourcePayload p;
    std::uint32_t W, H;
    // The offset is taken from the unrounded size: 16:9 on 1000 gives a height of 562.5, stored as
    // 562, and y is 437.5 / 2 = 218.75, stored as 218. Using 562 would give 219.
    CropRect expected;
  } cases[] = {
      {"fractions and negatives", payload(100.7, -20, 300.9, 2000), 1000, 800, {100, 0, 300, 800}},
      {"x beyond the image", payload(5000, 0, 10, 10), 1000, 800, {999, 0, 1, 10}},
      {"width 0.5", payload(0, 0, 0.5, 10), 1000, 800, {0, 0, 1, 10}},
      {"width 0 falls back to 1:1", payload(0, 0, 0, 10), 1000, 800, {100, 0, 800, 800}},
      {"a missing member", payload(0, 0, 10, std::nullopt), 1000, 800, {100, 0, 800, 800}},
      {"no rectangle", payload({}, {}, {}, {}), 1000, 800, {100, 0, 800, 800}},
      {"16:9 on a square", payload({}, {}, {}, {}, "16:9"), 1000, 1000, {0, 218, 1000, 562}},
      {"equal ratios", payload({}, {}, {}, {}, "16:9"), 1920, 1080, {0, 0, 1920, 1080}},
      {"spaced ratio", payload({}, {}, {}, {}, " 4 : 3 "), 1000, 1000, {0, 125, 1000, 750}},
      {"1.5:1", payload({}, {}, {}, {}, "1.5:1"), 300, 300, {0, 50, 300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CropRect r = crop_rectangle(c.p, c.W, c.H);
    EXPECT_EQ(r, c.expected) << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  // A ratio that is given but unusable keeps the whole image, whereas no ratio at all means 1:1.
  for (const char* whole : {"free", "FREE", "abc", "0:1", "4:3:1", ""}) {
    SCOPED_TRACE(whole);
    EXPECT_EQ(crop_rectangle(payload({}, {}, {}, {}, whole), 1000, 800),
              (CropRect{0, 0, 1000, 800}));
  }
  EXPECT_EQ(parse_aspect_ratio("-4:3"), std::nullopt);
  EXPECT_DOUBLE_EQ(*parse_aspect_ratio("4:2"), 2.0);
}

}  // namespace
}  // namespace velmora::media
