#include "commands/image/grid_split.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/image/image_commands.hpp"
#include "commands/image/media/image_log.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "util/base64.hpp"

namespace velmora::media {
namespace {

std::uint32_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, 4294967295u));
}

std::vector<std::uint32_t> origins(const std::vector<std::uint32_t>& sizes, std::uint32_t gap) {
  std::vector<std::uint32_t> at(sizes.size(), 0);
  for (std::size_t k = 1; k < sizes.size(); ++k)
    at[k] = saturating_add(saturating_add(at[k - 1], sizes[k - 1]), gap);
  return at;
}

}  // namespace

GridRequest GridRequest::normalised(std::uint32_t rows, std::uint32_t cols,
                                    std::optional<std::uint32_t> thickness) {
  return {std::max(rows, 1u), std::max(cols, 1u), thickness.value_or(0)};
}

std::vector<std::uint32_t> split_length_evenly(std::uint32_t length, std::uint32_t n) {
  n = std::max(n, 1u);
  std::vector<std::uint32_t> sizes(n, length / n);
  for (std::uint32_t i = 0; i < length % n; ++i) ++sizes[i];
  return sizes;
}

std::expected<GridGeometry, std::string> grid_geometry(const GridRequest& r, std::uint32_t W,
                                                       std::uint32_t H) {
  std::uint32_t e = r.thickness;
  if (e != 0) {
    if (r.cols > 1) e = std::min(e, (W > r.cols ? W - r.cols : 0) / (r.cols - 1));
    if (r.rows > 1) e = std::min(e, (H > r.rows ? H - r.rows : 0) / (r.rows - 1));
  }
  auto usable = [e](std::uint32_t length, std::uint32_t count) -> std::uint32_t {
    std::uint64_t lines = std::uint64_t{e} * (count - 1);
    return lines >= length ? 0 : static_cast<std::uint32_t>(length - lines);
  };
  const std::uint32_t uw = usable(W, r.cols), uh = usable(H, r.rows);
  if (uw < r.cols || uh < r.rows) return std::unexpected(std::string(kLinesTooThick));
  if (std::uint64_t{r.rows} * r.cols > kMaxGridTiles)
    return std::unexpected(fmt::format("A grid of {}x{} tiles exceeds the limit of {} tiles",
                                       r.rows, r.cols, kMaxGridTiles));
  GridGeometry g;
  g.effective_thickness = e;
  g.widths = split_length_evenly(uw, r.cols);
  g.heights = split_length_evenly(uh, r.rows);
  g.xs = origins(g.widths, e);
  g.ys = origins(g.heights, e);
  return g;
}

std::expected<void, std::string> for_each_png_tile(
    const codec::Image& image, const GridGeometry& g, std::string_view encode_failure,
    const std::function<std::expected<void, std::string>(std::string png)>& visit) {
  for (std::size_t r = 0; r < g.ys.size(); ++r)
    for (std::size_t c = 0; c < g.xs.size(); ++c) {
      auto png =
          codec::encode_png(codec::crop_image(image, g.xs[c], g.ys[r], g.widths[c], g.heights[r]));
      if (!png) return std::unexpected(std::string(encode_failure) + png.error());
      auto done = visit(std::move(*png));
      if (!done) return done;
    }
  return {};
}

CommandResult split_image(std::string image_base64, std::uint32_t rows, std::uint32_t cols,
                          std::optional<std::uint32_t> line_thickness) {
  const auto request = GridRequest::normalised(rows, cols, line_thickness);
  log::info(kImageLogTarget, "Splitting image into {}x{}, line thickness={}", request.rows,
            request.cols, request.thickness);
  auto bytes = base64::decode_explained(image_base64);
  if (!bytes) return fail("Failed to decode base64: " + bytes.error());
  auto image = codec::decode_image(codec::as_bytes(*bytes));
  if (!image) return fail("Failed to load image: " + image.error());
  auto geometry = grid_geometry(request, image->width, image->height);
  if (!geometry) return fail(geometry.error());
  Json out = Json::array();
  auto done = for_each_png_tile(*image, *geometry, "Failed to encode cropped image: ",
                                [&](std::string png) -> std::expected<void, std::string> {
                                  out.push_back("data:image/png;base64," + base64::encode(png));
                                  return {};
                                });
  if (!done) return fail(done.error());
  log::info(kImageLogTarget, "Split into {} images", out.size());
  return out;
}

}  // namespace velmora::media
