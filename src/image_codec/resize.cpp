/*
 * Shrinks or enlarges a picture with two one-dimensional weighted sums: each source row is first
 * filtered across its columns, then added into every output row it contributes to. Both public
 * entry points clip the wanted region, build a Plan that fixes all weights and row ranges and
 * checks the memory budget, and wrap their source in a fetch and a skip callback. run_plan then
 * makes a single pass down the source, passing over or fetching rows in ascending order. The Tap
 * values computed while planning are used again while running, so both stages must build their
 * Axis from the same sizes.
 */
#include "image_codec/resize.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <fmt/format.h>

namespace velmora::codec {
namespace {

// Four channels of one pixel, filtered together.
using Float4 = float __attribute__((vector_size(16)));

// Where the source pixels that feed one output pixel lie along an axis, and the sum of their
// raw triangle weights (each weight is divided by it).
struct Tap {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  double total = 1.0;
  bool nearest = false;  // no weight reached the pixel: the nearest source pixel alone
};

// The triangle filter along one axis, its radius 1 at unit scale and widened by the downscale.
class Axis {
 public:
  // scale_ is the number of source pixels per output pixel, and filter_scale_ never drops below 1,
  // so enlarging still blends neighbouring pixels. Both sizes must be at least 1: clip_region
  // raises the output sides, and the callers handle empty sources before planning.
  Axis(std::uint32_t in_size, std::uint32_t out_size)
      : in_size_(in_size),
        scale_(static_cast<double>(in_size) / out_size),
        filter_scale_(std::max(scale_, 1.0)) {}

  // Finds the half-open range of source pixels around output pixel i and sums their raw weights.
  // For 4 pixels shrunk to 2, output 0 has its centre at 1.0 and support 2, so it covers sources 0
  // to 2 with weights 0.75, 0.75 and 0.25, total 1.75. The returned count is at least 1, which
  // make_plan relies on.
  Tap tap(std::uint32_t i) const {
    const double center = (i + 0.5) * scale_;
    const double support = filter_scale_;
    // The window can start before the first pixel, so the arithmetic is signed and the result is
    // clamped before it is stored unsigned.
    std::int64_t lo = static_cast<std::int64_t>(center - support + 0.5);
    std::int64_t hi = static_cast<std::int64_t>(center + support + 0.5);
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in_size_);
    Tap t;
    t.first = static_cast<std::uint32_t>(lo);
    t.count = static_cast<std::uint32_t>(std::max<std::int64_t>(hi - lo, 0));
    double total = 0;
    for (std::uint32_t k = 0; k < t.count; ++k) total += raw_weight(center, t.first + k);
    if (total <= 0) {  // only at the far edges: take the nearest pixel
      t.first = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, in_size_ - 1));
      t.count = 1;
      t.nearest = true;
      total = 1.0;
    }
    t.total = total;
    return t;
  }

  // The normalised weights of the tap's source pixels, in order.
  void weights(std::uint32_t i, const Tap& t, float* out) const {
    // The raw weight of a nearest pixel may be zero, so it gets the whole weight directly instead
    // of going through the division.
    if (t.nearest) {
      out[0] = 1.0f;
      return;
    }
    // This must be the same centre that tap() used for i, or the weights would no longer add up to
    // 1. In the 4 to 2 example they come out as 3/7, 3/7 and 1/7.
    const double center = (i + 0.5) * scale_;
    for (std::uint32_t k = 0; k < t.count; ++k)
      out[k] = static_cast<float>(raw_weight(center, t.first + k) / t.total);
  }

 private:
  double raw_weight(double center, std::uint32_t source) const {
    // The 0.5 moves from the source pixel's index to its centre, and the division stretches the
    // triangle so that it reaches zero at filter_scale_ source pixels.
    const double x = std::abs((static_cast<double>(source) - center + 0.5) / filter_scale_);
    return x < 1.0 ? 1.0 - x : 0.0;
  }

  std::uint32_t in_size_;
  double scale_, filter_scale_;
};

inline std::uint8_t to_u8(float v) {
  // Written as a negated comparison so that NaN also lands here, since converting NaN to an
  // integer is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  // Rounds to nearest; v is below 255 here, so adding a half cannot push the result past 255.
  return static_cast<std::uint8_t>(v + 0.5f);
}

// A source row as the resizer reads it: the pixel of the first column it needs, 3 or 4 bytes
// each, or null when the source failed.
using FetchRow = std::function<const std::uint8_t*(std::uint32_t y)>;
using SkipRows = std::function<bool(std::uint32_t count)>;

struct Plan {
  std::uint32_t in_w = 0, in_h = 0;
  std::uint32_t width = 0, height = 0;  // the whole resized picture
  ResizeRegion region;                  // the part computed
  std::vector<Tap> columns;             // per output column of the region
  // Index in column_weights of each column's first weight; the weights of all columns lie end to
  // end in that one array.
  std::vector<std::size_t> column_weight_at;
  std::vector<float> column_weights;
  std::vector<Tap> rows;  // per output row of the region
  // Half-open bounds, in source pixels, of everything the region's taps touch. Columns and rows
  // outside them are not filtered.
  std::uint32_t x_begin = 0, x_end = 0, y_begin = 0, y_end = 0;
  std::size_t most_open_rows = 0;  // output rows summed at the same time, at most
};

// Raises the target's sides to at least 1 and clips the region to it; nothing when no pixel of
// the region lies inside.
std::optional<ResizeRegion> clip_region(std::uint32_t& width, std::uint32_t& height,
                                        std::optional<ResizeRegion> region) {
  // Width and height are references, so the callers go on to plan with the raised sizes.
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (!region) return ResizeRegion{0, 0, width, height};
  ResizeRegion r = *region;
  // This test has to come before the subtractions below, which are unsigned and would wrap. With a
  // width of 100, a region at x 90 asking for 30 columns is cut to 10.
  if (r.x >= width || r.y >= height) return std::nullopt;
  r.width = std::min(r.width, width - r.x);
  r.height = std::min(r.height, height - r.y);
  if (r.width == 0 || r.height == 0) return std::nullopt;
  return r;
}

// Everything but the pixels, with the bytes the run will hold checked against the budget first.
std::expected<Plan, std::string> make_plan(std::uint32_t in_w, std::uint32_t in_h,
                                           std::uint32_t width, std::uint32_t height,
                                           const ResizeRegion& region, std::uint64_t budget) {
  Plan p;
  p.in_w = in_w, p.in_h = in_h, p.width = width, p.height = height, p.region = region;
  const Axis horizontal(in_w, width), vertical(in_h, height);
  const std::uint64_t out_bytes = std::uint64_t{region.width} * region.height * 4;
  // The output alone is checked before any per-column or per-row vector is sized.
  if (out_bytes > budget)
    return std::unexpected(fmt::format(
        "Memory limit exceeded: a {}x{} resize result needs {} bytes, more than the limit of {} "
        "bytes",
        region.width, region.height, out_bytes, budget));

  std::uint64_t column_weights = 0;
  p.columns.resize(region.width);
  // Starts at the largest possible value so that the first tap's minimum replaces it.
  p.x_begin = in_w;
  for (std::uint32_t i = 0; i < region.width; ++i) {
    p.columns[i] = horizontal.tap(region.x + i);
    column_weights += p.columns[i].count;
    p.x_begin = std::min(p.x_begin, p.columns[i].first);
    p.x_end = std::max(p.x_end, p.columns[i].first + p.columns[i].count);
  }
  p.rows.resize(region.height);
  std::vector<std::pair<std::uint32_t, int>> edges;  // (source row, +1 opens / -1 closes)
  edges.reserve(std::size_t{region.height} * 2);
  std::uint64_t widest_row_tap = 0;
  p.y_begin = in_h;
  for (std::uint32_t j = 0; j < region.height; ++j) {
    const Tap& t = p.rows[j] = vertical.tap(region.y + j);
    p.y_begin = std::min(p.y_begin, t.first);
    p.y_end = std::max(p.y_end, t.first + t.count);
    widest_row_tap = std::max<std::uint64_t>(widest_row_tap, t.count);
    edges.emplace_back(t.first, 1);
    edges.emplace_back(t.first + t.count, -1);
  }
  // Sweeping the sorted edges gives the peak number of overlapping taps: rows [0,3) and [1,4) peak
  // at 2, while [0,2) and [2,4) peak at 1, because run_plan retires a row before the next source
  // row opens another. As no tap is empty, each closing edge follows its own opening edge and the
  // count stays non-negative.
  std::sort(edges.begin(), edges.end());  // at one row, closing sorts before opening
  std::int64_t open = 0;
  for (const auto& [row, step] : edges) {
    open += step;
    p.most_open_rows = std::max<std::size_t>(p.most_open_rows, static_cast<std::size_t>(open));
  }

  const std::uint64_t source_columns = p.x_end - p.x_begin;
  // Mirrors the buffers of run_plan and its callers: column weights; per column a Tap, an offset
  // and a filtered pixel; per source column a float pixel and four converted bytes; per output row
  // a Tap and an order entry; per open row its sums and weights. A buffer added there needs a term
  // here.
  const std::uint64_t working =
      column_weights * 4 + std::uint64_t{region.width} * (sizeof(Tap) + 8 + 16) +
      source_columns * (16 + 4) + std::uint64_t{region.height} * (sizeof(Tap) + 4) +
      p.most_open_rows * (std::uint64_t{region.width} * 16 + widest_row_tap * 4);
  if (out_bytes + working > budget)
    return std::unexpected(fmt::format(
        "Memory limit exceeded: a {}x{} resize of a {}x{} image needs {} bytes, more than the "
        "limit of {} bytes",
        width, height, in_w, in_h, out_bytes + working, budget));

  // The weights are allocated and filled only once the budget has accepted their size.
  p.column_weight_at.resize(region.width);
  p.column_weights.resize(column_weights);
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < region.width; ++i) {
    p.column_weight_at[i] = at;
    horizontal.weights(region.x + i, p.columns[i], p.column_weights.data() + at);
    at += p.columns[i].count;
  }
  return p;
}

// One output row being summed: its weights and the running sums of its pixels.
struct OpenRow {
  // Row index within the region; region.y is added to get the row of the whole picture.
  std::uint32_t j = 0;
  std::vector<float> weights;
  std::vector<Float4> sums;
};

// Opens an output row when the pass reaches its first source row, adds each filtered source row
// with its weight, and writes the pixels out at the tap's last row. A failed fetch or skip ends
// the run with an error and no partial image.
std::expected<Image, std::string> run_plan(const Plan& p, unsigned channels, bool premultiply,
                                           const FetchRow& fetch, const SkipRows& skip) {
  const ResizeRegion& region = p.region;
  const Axis vertical(p.in_h, p.height);
  Image result{region.width, region.height, PixelLayout::Rgba8, {}};
  result.pixels.resize(std::size_t{region.width} * region.height * 4);

  std::vector<std::uint32_t> order(region.height);  // output rows by their first source row
  std::iota(order.begin(), order.end(), 0u);
  // Ordering by first source row lets the single cursor `next` find the rows to open without
  // searching.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return p.rows[a].first < p.rows[b].first;
  });
  std::vector<OpenRow> open;
  std::vector<OpenRow> spare;
  open.reserve(p.most_open_rows);
  std::vector<Float4> source(p.x_end - p.x_begin);
  std::vector<Float4> filtered(region.width);
  std::size_t next = 0;

  // Moves the source to the first row that matters. Rows from y_end onward are neither fetched nor
  // skipped.
  if (p.y_begin > 0 && !skip(p.y_begin)) return std::unexpected("Failed to read the image rows");
  for (std::uint32_t y = p.y_begin; y < p.y_end; ++y) {
    // Several output rows can start at one source row: enlarging 2 rows to 4 opens output rows 0,
    // 1 and 2 at source row 0.
    while (next < order.size() && p.rows[order[next]].first <= y) {
      OpenRow row;
      // Takes over the buffers of a finished row, so new ones are allocated only while the number
      // of open rows is still growing.
      if (!spare.empty()) {
        row = std::move(spare.back());
        spare.pop_back();
      }
      row.j = order[next++];
      const Tap& t = p.rows[row.j];
      row.weights.resize(t.count);
      vertical.weights(region.y + row.j, t, row.weights.data());
      // A recycled row still holds its old sums, so every element is set back to zero, not just
      // the size.
      row.sums.assign(region.width, Float4{0, 0, 0, 0});
      open.push_back(std::move(row));
    }
    const bool needed = std::any_of(open.begin(), open.end(), [&](const OpenRow& r) {
      return y < p.rows[r.j].first + p.rows[r.j].count;
    });
    // Each source row in the range is either skipped or fetched exactly once, which keeps a
    // sequential source in step with y.
    if (!needed) {
      if (!skip(1)) return std::unexpected("Failed to read the image rows");
      continue;
    }
    const std::uint8_t* src = fetch(y);
    if (!src) return std::unexpected("Failed to read the image rows");

    // The needed columns as floats, premultiplied where asked.
    const std::size_t n = source.size();
    if (channels == 3) {
      // RGB pixels become opaque; as the weights sum to 1, the output alpha rounds back to 255.
      for (std::size_t x = 0; x < n; ++x, src += 3)
        source[x] = Float4{float(src[0]), float(src[1]), float(src[2]), 255.0f};
    } else {
      for (std::size_t x = 0; x < n; ++x, src += 4) {
        const float a = src[3];
        // Multiplying keeps the colour of transparent pixels from bleeding into their neighbours:
        // at alpha 51 the factor is 0.2, so a value of 200 counts as 40.
        const float m = premultiply ? a / 255.0f : 1.0f;
        source[x] = Float4{src[0] * m, src[1] * m, src[2] * m, a};
      }
    }
    // The horizontal pass runs once per source row, and its result is shared by all open output
    // rows.
    for (std::uint32_t i = 0; i < region.width; ++i) {
      const Tap& t = p.columns[i];
      const float* w = p.column_weights.data() + p.column_weight_at[i];
      // source[0] holds column x_begin, so tap positions are shifted by it.
      const Float4* s = source.data() + (t.first - p.x_begin);
      Float4 acc = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < t.count; ++k) acc += w[k] * s[k];
      filtered[i] = acc;
    }

    // The index advances only when a row stays open. A finished row is replaced by the last one,
    // which has not yet received source row y and must be visited at the same index.
    for (std::size_t o = 0; o < open.size();) {
      OpenRow& row = open[o];
      const Tap& t = p.rows[row.j];
      if (y >= t.first + t.count) {
        ++o;
        continue;
      }
      const float wk = row.weights[y - t.first];
      for (std::uint32_t i = 0; i < region.width; ++i) row.sums[i] += wk * filtered[i];
      // More source rows are still to come for this output row; otherwise y was the last of its
      // tap and the sums are complete.
      if (y + 1 < t.first + t.count) {
        ++o;
        continue;
      }
      std::uint8_t* dst = result.pixels.data() + std::size_t{row.j} * region.width * 4;
      for (std::uint32_t i = 0; i < region.width; ++i) {
        const Float4 acc = row.sums[i];
        const std::uint8_t a8 = to_u8(acc[3]);
        if (premultiply) {
          // Divides by the unrounded alpha for precision. Averaging opaque red with a transparent
          // pixel gives red 127.5 and alpha 127.5, so the factor 2 restores 255. Alpha that rounds
          // to 0 yields zero colour and avoids a division by zero.
          const float unmul = a8 ? 255.0f / acc[3] : 0.0f;
          for (int c = 0; c < 3; ++c) dst[4 * i + c] = a8 ? to_u8(acc[c] * unmul) : 0;
        } else {
          for (int c = 0; c < 3; ++c) dst[4 * i + c] = to_u8(acc[c]);
        }
        dst[4 * i + 3] = a8;
      }
      spare.push_back(std::move(row));
      open[o] = std::move(open.back());
      open.pop_back();
    }
  }
  return result;
}

// Whether any pixel is less than opaque (layouts without alpha never are).
bool has_translucent_pixel(const Image& image) {
  if (!has_alpha(image.layout)) return false;
  const std::size_t n = std::size_t{image.width} * image.height;
  if (image.layout == PixelLayout::Rgba8) {
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < n; ++i)
      if (p[4 * i + 3] != 255) return true;
    return false;
  }
  // Other layouts are converted in pieces of at most 4096 pixels, so the buffer stays small for
  // any width; a row of 5000 takes pieces of 4096 and 904.
  constexpr std::uint32_t kChunk = 4096;
  std::vector<std::uint8_t> rgba(std::size_t{kChunk} * 4);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; x += kChunk) {
      const std::uint32_t count = std::min(kChunk, image.width - x);
      rgba8_row(image, y, x, count, rgba.data());
      for (std::uint32_t i = 0; i < count; ++i)
        if (rgba[4 * i + 3] != 255) return true;
    }
  return false;
}

}  // namespace

// Resizes an image held in memory, where any row can be addressed directly. A region that lies
// wholly outside the picture gives a 0x0 image, not an error.
std::expected<Image, std::string> resize_triangle(const Image& image, std::uint32_t width,
                                                  std::uint32_t height, AlphaHandling alpha,
                                                  std::optional<ResizeRegion> region,
                                                  std::uint64_t budget) {
  auto clipped = clip_region(width, height, region);
  if (!clipped) return Image{0, 0, PixelLayout::Rgba8, {}};
  if (image.width == 0 || image.height == 0) {
    // Plans from a stand-alone 1x1 source only to apply the budget to the output size; the plan
    // itself is dropped.
    auto ok = make_plan(1, 1, width, height, *clipped, budget);
    if (!ok) return std::unexpected(ok.error());
    return blank_image(clipped->width, clipped->height, PixelLayout::Rgba8);
  }
  auto plan = make_plan(image.width, image.height, width, height, *clipped, budget);
  if (!plan) return std::unexpected(plan.error());
  // The scan runs only when premultiplying was asked for. With every pixel opaque the factor would
  // be 1, so the extra work is left out.
  const bool premultiply = alpha == AlphaHandling::Premultiplied && has_translucent_pixel(image);
  const bool direct = image.layout == PixelLayout::Rgba8 || image.layout == PixelLayout::Rgb8;
  const unsigned channels = image.layout == PixelLayout::Rgb8 ? 3 : 4;
  std::vector<std::uint8_t> converted;
  // Holds only the needed columns and is overwritten by every fetch, which works because run_plan
  // finishes with a row before asking for the next.
  if (!direct) converted.resize(std::size_t{plan->x_end - plan->x_begin} * 4);
  FetchRow fetch = [&](std::uint32_t y) -> const std::uint8_t* {
    if (direct)
      return image.pixels.data() + y * image.row_bytes() + std::size_t{plan->x_begin} * channels;
    rgba8_row(image, y, plan->x_begin, plan->x_end - plan->x_begin, converted.data());
    return converted.data();
  };
  // Rows are addressed by y, so there is no position to advance.
  SkipRows skip = [](std::uint32_t) { return true; };
  return run_plan(*plan, channels, premultiply, fetch, skip);
}

// Unlike resize_triangle, an empty source is an error here, though a region outside the picture is
// answered first with a 0x0 image. Whether to premultiply is taken from the source, as its pixels
// cannot be scanned ahead of the pass.
std::expected<Image, std::string> resize_rows(RowSource& source, std::uint32_t width,
                                              std::uint32_t height,
                                              std::optional<ResizeRegion> region,
                                              std::uint64_t budget) {
  auto clipped = clip_region(width, height, region);
  if (!clipped) return Image{0, 0, PixelLayout::Rgba8, {}};
  if (source.width == 0 || source.height == 0)
    return std::unexpected("The image has no pixels to resize");
  auto plan = make_plan(source.width, source.height, width, height, *clipped, budget);
  if (!plan) return std::unexpected(plan.error());
  const std::size_t offset = std::size_t{plan->x_begin} * source.channels;
  FetchRow fetch = [&](std::uint32_t y) -> const std::uint8_t* {
    // Null must pass through untouched, because adding the offset would hide the failure from
    // run_plan.
    const std::uint8_t* row = source.read_row(y);
    return row ? row + offset : nullptr;
  };
  return run_plan(*plan, source.channels, source.premultiply, fetch, source.skip_rows);
}

}  // namespace velmora::codec
