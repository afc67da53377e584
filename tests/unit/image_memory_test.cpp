// Peak memory of image work on extreme aspect ratios, each run in a child process of its own whose
// peak resident size is reset before the work: a sheet whose frame is a thin line, and the
// preview of an image one pixel wide.
#include <gtest/gtest.h>

#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "support/child_process.hpp"
#include "support/command_payloads.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/named_file.hpp"

namespace velmora::codec {
namespace {

namespace fs = std::filesystem;

using test::Peak;
using test::peak_growth;

std::string solid_png(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> color) {
  Image image = blank_image(w, h, PixelLayout::Rgba8);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    std::copy(color.begin(), color.end(), image.pixels.data() + i);
  return *encode_png(image);
}

constexpr long kBoundKib = 64 * 1024;

class ImagePeakMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory and quarantine make a peak-memory bound meaningless.
    GTEST_SKIP() << "peak memory is not comparable under AddressSanitizer";
#endif
  }
  test::TempDir dir_;
};

TEST_F(ImagePeakMemory, AThinFrameInACoverSheetCostsNoMoreThanItsCell) {
  const std::array<std::uint8_t, 4> first = {200, 40, 40, 255}, thin = {30, 90, 220, 255};
  const fs::path square = dir_.path() / "square.png";
  test::write_bytes(square, solid_png(1000, 1000, first));
  for (std::uint32_t height : {3000u, 100000u}) {
    SCOPED_TRACE(height);
    const fs::path line = dir_.path() / ("line" + std::to_string(height) + ".png");
    test::write_bytes(line, solid_png(1, height, thin));
    Peak peak = peak_growth([&]() -> std::string {
      auto app = test::TestApp::create();
      Json payload =
          test::storyboard_sheet_payload(Json::array({square.string(), line.string()}), 1, 2);
      payload["backgroundColor"] = "#000000";
      auto reply = app->call("merge_storyboard_images", {{"payload", payload}});
      if (!reply.ok) return reply.value.dump();
      auto sheet = decode_image(as_bytes(
          read_named_file(reply.value["imagePath"].get<std::string>(), 1u << 30).value_or("")));
      if (!sheet) return sheet.error();
      // The second cell shows the middle of the line, stretched over the whole cell.
      const Image rgba = to_rgba8(*sheet);
      const std::uint8_t* p = rgba.pixels.data() + (std::size_t{256} * rgba.width + 768) * 4;
      if (!std::equal(thin.begin(), thin.end(), p)) return "the thin frame's cell is not drawn";
      return {};
    });
    EXPECT_EQ(peak.failure, "");
    EXPECT_GE(peak.grown_kib, 0);
    EXPECT_LT(peak.grown_kib, kBoundKib)
        << "the merge grew the process by " << peak.grown_kib << " KiB";
  }
}

TEST_F(ImagePeakMemory, ThePreviewOfAnImageOnePixelWideCostsLittleMoreThanItsPixels) {
  constexpr std::uint32_t kHeight = 8'000'000;  // 8 MB of grey pixels
  const fs::path tall = dir_.path() / "tall.png";
  Image grey = blank_image(1, kHeight, PixelLayout::L8);
  for (std::uint32_t y = 0; y < kHeight; ++y) grey.pixels[y] = static_cast<std::uint8_t>(y * 13);
  test::write_bytes(tall, *encode_png(grey));
  Peak peak = peak_growth([&]() -> std::string {
    auto app = test::TestApp::create();
    auto reply = app->call("prepare_node_image_source", {{"source", tall.string()}},
                           std::chrono::seconds(120));
    if (!reply.ok) return reply.value.dump();
    auto preview = decode_image(
        as_bytes(read_named_file(reply.value["previewImagePath"].get<std::string>(), 1u << 30)
                     .value_or("")));
    if (!preview) return preview.error();
    if (preview->width != 1 || preview->height != 512) return "unexpected preview size";
    return {};
  });
  EXPECT_EQ(peak.failure, "");
  EXPECT_GE(peak.grown_kib, 0);
  EXPECT_LT(peak.grown_kib, kBoundKib)
      << "the preview grew the process by " << peak.grown_kib << " KiB";
}

}  // namespace
}  // namespace velmora::codec
