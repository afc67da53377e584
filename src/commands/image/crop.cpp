#include "commands/image/crop.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/ascii_case.hpp"
#include "util/record_table.hpp"

namespace velmora::media {
namespace {

std::string_view trim_ascii(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

std::optional<double> read_number(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint32_t floor_to_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  double f = std::floor(value);
  return f >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(f);
}

}  // namespace

std::expected<CropImageSourcePayload, std::string> CropImageSourcePayload::read(const Json& value) {
  using Payload = CropImageSourcePayload;
  static constexpr record::Table kPayload{
      "CropImageSourcePayload",
      record::required("source", &Payload::source),
      record::optional("aspectRatio", &Payload::aspect_ratio),
      record::optional("cropX", &Payload::crop_x),
      record::optional("cropY", &Payload::crop_y),
      record::optional("cropWidth", &Payload::crop_width),
      record::optional("cropHeight", &Payload::crop_height),
  };
  return kPayload.read(value);
}

std::optional<double> parse_aspect_ratio(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty() || ascii_lower(text) == "free") return std::nullopt;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto w = read_number(text.substr(0, colon));
  auto h = read_number(text.substr(colon + 1));
  if (!w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  return *w / *h;
}

CropRect crop_rectangle(const CropImageSourcePayload& p, std::uint32_t W, std::uint32_t H) {
  const double w_img = W, h_img = H;
  double x = 0, y = 0, width = w_img, height = h_img;
  const bool explicit_rect = p.crop_x && p.crop_y && p.crop_width && p.crop_height &&
                             std::isfinite(*p.crop_x) && std::isfinite(*p.crop_y) &&
                             std::isfinite(*p.crop_width) && std::isfinite(*p.crop_height) &&
                             *p.crop_width > 0 && *p.crop_height > 0;
  if (explicit_rect) {
    x = std::clamp(std::floor(*p.crop_x), 0.0, std::max(w_img - 1, 0.0));
    y = std::clamp(std::floor(*p.crop_y), 0.0, std::max(h_img - 1, 0.0));
    width = std::min(w_img - x, std::max(std::floor(*p.crop_width), 1.0));
    height = std::min(h_img - y, std::max(std::floor(*p.crop_height), 1.0));
  } else {
    std::string text(trim_ascii(p.aspect_ratio.value_or("1:1")));
    if (auto r = parse_aspect_ratio(text)) {
      if (w_img / h_img > *r) {
        width = *r * h_img, height = h_img, x = (w_img - *r * h_img) / 2, y = 0;
      } else {
        width = w_img, height = w_img / *r, x = 0, y = (h_img - w_img / *r) / 2;
      }
    }
  }
  CropRect rect;
  rect.x = floor_to_u32(x);
  rect.y = floor_to_u32(y);
  const std::uint32_t room_w = rect.x > W ? 0 : W - rect.x, room_h = rect.y > H ? 0 : H - rect.y;
  rect.width = std::min(std::max(room_w, 1u), std::max(floor_to_u32(width), 1u));
  rect.height = std::min(std::max(room_h, 1u), std::max(floor_to_u32(height), 1u));
  return rect;
}

}  // namespace velmora::media
