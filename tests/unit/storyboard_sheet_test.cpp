// The storyboard sheet merge and its text overlay: the geometry, the fills that replace and the
// blends, the option edge cases, the font search and a rendered sheet against a golden image.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"
#include "commands/image/sheet/merge.hpp"
#include "commands/image/sheet/overlay.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "platform/font/font.hpp"
#include "support/command_payloads.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/named_file.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

Rgba pixel(const codec::Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A frame of one colour, as a PNG file.
std::string solid_png(std::uint32_t w, std::uint32_t h, Rgba color) {
  codec::Image image = codec::blank_image(w, h, codec::PixelLayout::Rgba8);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    std::copy(color.begin(), color.end(), image.pixels.data() + i);
  return *codec::encode_png(image);
}

class SheetTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();

  std::string frame(const std::string& name, const std::string& bytes) {
    fs::path path = app_->root() / name;
    test::write_bytes(path, bytes);
    return path.string();
  }
  static Json payload(Json sources, std::uint32_t rows, std::uint32_t cols) {
    return test::storyboard_sheet_payload(std::move(sources), rows, cols);
  }
  test::Reply merge(const Json& p) {
    return app_->call("merge_storyboard_images", {{"payload", p}});
  }
  codec::Image sheet(const test::Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    auto bytes = read_named_file(reply.value["imagePath"].get<std::string>(), 1u << 30);
    auto image = codec::decode_image(codec::as_bytes(bytes.value_or("")));
    EXPECT_TRUE(image);
    return image ? codec::to_rgba8(*image) : codec::Image{};
  }
};

TEST_F(SheetTest, TheWorkedExampleGeometry) {
  const std::string f = frame("f.png", test::make_png(1000, 1000, 2, 8));
  Json p = payload({f, f, f, f}, 2, 2);
  p["cellGap"] = 10, p["outerPadding"] = 20, p["noteHeight"] = 40;
  auto reply = merge(p);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  reply.value.erase("imagePath");
  EXPECT_EQ(reply.value.dump(),
            R"({"canvasWidth":987,"canvasHeight":1025,"cellWidth":481,"cellHeight":481,"gap":5,)"
            R"("padding":10,"noteHeight":19,"fontSize":10,"textOverlayApplied":true})");
  reply = merge(p);
  codec::Image image = sheet(reply);
  EXPECT_EQ(image.width, 987u);
  EXPECT_EQ(image.height, 1025u);
  EXPECT_EQ(pixel(image, 3, 3), (Rgba{255, 255, 255, 255}));  // padding shows the background
}

TEST_F(SheetTest, FillsReplaceAndFramesBlend) {
  // The integer blend of the text boxes.
  codec::Image white = codec::blank_image(4, 4, codec::PixelLayout::Rgba8);
  std::fill(white.pixels.begin(), white.pixels.end(), 255);
  fill_rect_rgba(white, 1, 1, 4294967295u, 4294967295u, kBadgeBoxColor);
  EXPECT_EQ(pixel(white, 0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel(white, 3, 3), (Rgba{89, 89, 89, 255}));
  fill_rect_rgba(white, 0, 0, 1, 1, Rgba{1, 2, 3, 255});
  EXPECT_EQ(pixel(white, 0, 0), (Rgba{1, 2, 3, 255}));
  codec::Image clear = codec::blank_image(1, 1, codec::PixelLayout::Rgba8);
  fill_rect_rgba(clear, 0, 0, 1, 1, Rgba{9, 9, 9, 0});  // both alphas zero: unchanged
  EXPECT_EQ(pixel(clear, 0, 0), (Rgba{0, 0, 0, 0}));
  fill_rect_rgba(clear, 5, 5, 2, 2, kBadgeBoxColor);  // off the canvas: nothing

  // A 2 x 2 sheet whose cells take the first frame's 100 x 100; the last cell holds a wide
  // opaque frame, contained: margins (0,0,0,148). The empty cells keep (0,0,0,90) and their
  // separators (255,255,255,56), both replaced over the background, never blended.
  const std::string square = frame("square.png", solid_png(100, 100, {10, 10, 200, 255}));
  const std::string wide = frame("wide.png", solid_png(200, 100, {200, 10, 10, 255}));
  Json p = payload({square, "", " ", wide}, 2, 2);
  p["imageFit"] = "CoNtAiN";
  p["backgroundColor"] = "#ff0000";
  codec::Image image = sheet(merge(p));
  ASSERT_EQ(image.width, 200u);
  EXPECT_EQ(pixel(image, 50, 50), (Rgba{10, 10, 200, 255}));
  EXPECT_EQ(pixel(image, 150, 50), (Rgba{0, 0, 0, 90}));
  EXPECT_EQ(pixel(image, 199, 50), (Rgba{0, 0, 0, 90}));        // last column: no separator
  EXPECT_EQ(pixel(image, 150, 99), (Rgba{255, 255, 255, 56}));  // row separator
  EXPECT_EQ(pixel(image, 99, 150), (Rgba{255, 255, 255, 56}));  // column separator
  EXPECT_EQ(pixel(image, 150, 110), (Rgba{0, 0, 0, 148}));      // contain margin
  EXPECT_EQ(pixel(image, 150, 150), (Rgba{200, 10, 10, 255}));
  // Cover (any other word, a leading blank included) fills the cell.
  p["imageFit"] = " contain";
  EXPECT_EQ(pixel(sheet(merge(p)), 150, 110), (Rgba{200, 10, 10, 255}));
}

TEST_F(SheetTest, OptionEdgeCases) {
  struct Color {
    const char* text;
    Rgba rgba;
  } colors[] = {
      {"#ffffff", {255, 255, 255, 255}},  {"##FFFFFF", {255, 255, 255, 255}},
      {"  11223380 ", {17, 34, 51, 128}}, {"#fff", {15, 17, 21, 255}},
      {"red", {15, 17, 21, 255}},         {"", {15, 17, 21, 255}},
      {"#12345g", {15, 17, 21, 255}},     {"rgb(1,2,3)", {15, 17, 21, 255}},
  };
  for (const auto& c : colors) EXPECT_EQ(parse_css_color(c.text), c.rgba) << c.text;

  MergeStoryboardImagesPayload base;
  base.rows = base.cols = 1;
  base.font_size = 20;
  struct Layout {
    const char* name;
    std::uint32_t rows, cols, max_dimension, font_size, cw, ch;
    std::uint32_t canvas_w, canvas_h, cell_w, font;
  } layouts[] = {
      {"rows and cols 0 give 1 x 1", 0, 0, 1024, 20, 300, 200, 300, 200, 300, 20},
      {"maxDimension 0 acts as 1024", 1, 1, 0, 20, 2048, 1024, 1024, 512, 1024, 10},
      {"maxDimension 100000 acts as 8192", 1, 1, 100000, 20, 16384, 100, 8192, 50, 8192, 10},
      {"a small sheet keeps its size", 1, 1, 8192, 20, 640, 480, 640, 480, 640, 20},
      {"tiny cells stay 8 wide", 1, 300, 1024, 20, 10, 10, 2400, 8, 8, 9},
      {"fontSize 0 acts as 10", 1, 1, 1024, 0, 100, 100, 100, 100, 100, 10},
      {"fontSize 1000 stops at 240", 1, 1, 1024, 1000, 100, 100, 100, 100, 100, 240},
  };
  for (const auto& c : layouts) {
    SCOPED_TRACE(c.name);
    MergeStoryboardImagesPayload p = base;
    p.rows = c.rows, p.cols = c.cols, p.max_dimension = c.max_dimension, p.font_size = c.font_size;
    SheetLayout l = sheet_layout(p, c.cw, c.ch);
    EXPECT_EQ(l.canvas_width, c.canvas_w);
    EXPECT_EQ(l.canvas_height, c.canvas_h);
    EXPECT_EQ(l.cell_width, c.cell_w);
    EXPECT_EQ(l.font_size, c.font);
  }

  // Limits, and the payload's readers.
  const std::string f = frame("f.png", solid_png(4, 4, {1, 2, 3, 255}));
  auto too_many = merge(payload({f}, 101, 100));
  EXPECT_EQ(too_many.value, "A storyboard sheet of 101x100 cells exceeds the limit of 10000 cells");
  EXPECT_TRUE(merge(payload({f}, 100, 100)).ok);
  auto nothing = merge(payload({" ", app_->root().string() + "/missing.png", "data:x"}, 2, 2));
  EXPECT_EQ(nothing.value, "没有可导出的图片");
  EXPECT_EQ(merge(payload(Json::array(), 1, 1)).value, "没有可导出的图片");
  Json negative = payload({f}, 1, 1);
  negative["cellGap"] = -1;
  EXPECT_TRUE(merge(negative).value.get<std::string>().starts_with("invalid args `payload`"));
  Json missing = payload({f}, 1, 1);
  missing.erase("maxDimension");
  EXPECT_NE(merge(missing).value.get<std::string>().find("missing field `maxDimension`"),
            std::string::npos);
  Json as_array = Json::array({Json::array({f}), 1, 1, 0, 0, 0, 20, "#000000", 1024, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  EXPECT_TRUE(merge(as_array).ok);

  // A failing first source: the cell size comes from the first frame that decodes.
  const std::string big = frame("big.png", solid_png(30, 20, {9, 9, 9, 255}));
  auto later = merge(payload({"/nonexistent/a.png", big}, 1, 2));
  ASSERT_TRUE(later.ok) << later.value.dump();
  EXPECT_EQ(later.value["cellWidth"], 30);
  EXPECT_EQ(later.value["cellHeight"], 20);
}

TEST_F(SheetTest, NoUsableFontIsLookedForOnceAndReported) {
  const fs::path not_a_font = app_->root() / "fake.ttf";
  test::write_bytes(not_a_font, "not a font at all");
  app_->state().manage(std::make_shared<OverlayFont>(
      std::vector<FontCandidate>{{FontCandidate::Kind::File, "/nonexistent/font.ttc"},
                                 {FontCandidate::Kind::File, not_a_font.string()}}));
  std::vector<std::string> lines;
  log::ScopedCapture capture([&](log::Level, std::string_view, std::string_view line) {
    if (line.find("font") != std::string_view::npos) lines.emplace_back(line);
  });
  const std::string f = frame("f.png", solid_png(10, 10, {1, 2, 3, 255}));
  Json p = payload({f}, 1, 1);
  p["showFrameIndex"] = true;
  for (int i = 0; i < 2; ++i) {
    auto reply = merge(p);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value["textOverlayApplied"], false);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("No suitable system font found for storyboard text overlay"),
            std::string::npos);

  // Without text no font is looked for, and the answer is true.
  auto fresh = test::TestApp::create();
  fresh->state().manage(std::make_shared<OverlayFont>(std::vector<FontCandidate>{}));
  lines.clear();
  auto reply = fresh->call("merge_storyboard_images", {{"payload", payload({f}, 1, 1)}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value["textOverlayApplied"], true);
  EXPECT_TRUE(lines.empty());
}

TEST(SheetText, NotesCollapseAndShortenToTheCellWidth) {
  auto font = OverlayFont().load();
  ASSERT_TRUE(font) << "scripts/setup installs fonts-wqy-microhei";
  EXPECT_EQ(ellipsize_text_to_width(*font, 20, "  a   b\n c ", 1000), "a b c");
  EXPECT_EQ(ellipsize_text_to_width(*font, 20, " \t\n", 1000), "");
  EXPECT_EQ(ellipsize_text_to_width(*font, 20, "abc", 0), "...");
  EXPECT_EQ(ellipsize_text_to_width(*font, 20, "镜", 5), "...");
  const std::string shortened = ellipsize_text_to_width(*font, 20, "镜头一二三四五六七八九十", 100);
  EXPECT_TRUE(shortened.ends_with("...")) << shortened;
  EXPECT_TRUE(shortened.starts_with("镜头")) << shortened;
  EXPECT_LE(font->measure(shortened, 20).width, 100u);
  EXPECT_GT(font->measure(shortened, 20).width, 60u);  // removes no more than it must
  EXPECT_EQ(font->measure("S1", 20).height, 20u);

  auto sizes = overlay_sizes(20);
  EXPECT_EQ(sizes.badge_padding, 7u);
  EXPECT_EQ(sizes.badge_height, 23u);
  EXPECT_EQ(sizes.note_strip_height, 27u);
  sizes = overlay_sizes(9);
  EXPECT_EQ(sizes.badge_padding, 6u);
  EXPECT_EQ(sizes.badge_height, 18u);
  EXPECT_EQ(sizes.note_strip_height, 18u);
}

// Counts the pixels where any channel differs by more than `tolerance`.
std::size_t differing_pixels(const codec::Image& a, const codec::Image& b, int tolerance) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    bool differs = false;
    for (int c = 0; c < 4; ++c) differs |= std::abs(a.pixels[i + c] - b.pixels[i + c]) > tolerance;
    n += differs;
  }
  return n;
}

TEST_F(SheetTest, ANumberedSheetWithNotesMatchesItsGoldenImage) {
  Json sources = Json::array();
  for (int i = 0; i < 9; ++i) {
    const Rgba color = {static_cast<std::uint8_t>(40 + i * 24),
                        static_cast<std::uint8_t>(200 - i * 18),
                        static_cast<std::uint8_t>(i % 3 * 90), 255};
    sources.push_back(frame(fmt::format("frame{}.png", i + 1), solid_png(300, 200, color)));
  }
  Json p = payload(sources, 3, 3);
  p["cellGap"] = 10, p["outerPadding"] = 20, p["noteHeight"] = 36;
  p["backgroundColor"] = "#1e293b";
  p["showFrameIndex"] = true, p["showFrameNote"] = true;
  p["frameNotes"] = {"开场：城市远景",
                     "",
                     "  主角   走进\n咖啡馆 ",
                     "",
                     "这是一条特别长的备注，远远超过了单元格能够容纳的宽度，必须被截断",
                     "",
                     "",
                     "",
                     "结尾"};
  codec::Image overlay = sheet(merge(p));
  p["notePlacement"] = "BOTTOM";
  codec::Image bottom = sheet(merge(p));
  ASSERT_EQ(overlay.width, 960u);
  ASSERT_EQ(overlay.height, 3 * 236u + 2 * 10 + 40);

  // Kept for a person to look at, beside the test program (in the build tree, never the sources).
  const fs::path out = fs::read_symlink("/proc/self/exe").parent_path() / "test-output";
  fs::create_directories(out);
  test::write_bytes(out / "storyboard_sheet_3x3.png", *codec::encode_png(overlay));
  test::write_bytes(out / "storyboard_sheet_3x3_bottom.png", *codec::encode_png(bottom));

  // Badges on every cell, an empty note draws no strip, notes sit in the strip or in the band.
  EXPECT_EQ(pixel(overlay, 20 + 3, 20 + 3), pixel(overlay, 20 + 200, 20 + 100));  // beside badge
  EXPECT_NE(pixel(overlay, 20 + 6, 20 + 6), pixel(overlay, 20 + 200, 20 + 100));  // badge box
  EXPECT_EQ(pixel(overlay, 330 + 150, 20 + 190), pixel(overlay, 330 + 150, 20 + 100));  // cell 2
  EXPECT_NE(pixel(overlay, 20 + 290, 20 + 190), pixel(overlay, 20 + 290, 20 + 100));    // strip
  EXPECT_EQ(pixel(bottom, 20 + 290, 20 + 190), pixel(bottom, 20 + 290, 20 + 100));

  const fs::path golden = fs::path(VELMORA_TEST_FIXTURES) / "images" / "storyboard_sheet_3x3.png";
  if (std::getenv("VELMORA_UPDATE_GOLDEN")) test::write_bytes(golden, *codec::encode_png(overlay));
  auto expected =
      codec::decode_image(codec::as_bytes(read_named_file(golden, 1u << 30).value_or("")));
  ASSERT_TRUE(expected) << "golden image missing: " << golden;
  ASSERT_EQ(expected->width, overlay.width);
  ASSERT_EQ(expected->height, overlay.height);
  // Glyph rasterising may differ slightly between FreeType builds; the layout may not.
  EXPECT_LT(differing_pixels(overlay, *expected, 24), overlay.pixels.size() / 4 / 200);
}

}  // namespace
}  // namespace velmora::media
