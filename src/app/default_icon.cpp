#include "app/default_icon.hpp"

#include <array>
#include <cstdint>

namespace velmora {
namespace {

// A 16 by 16 picture drawn once: an amber ring (the letter Q's bowl) with a short tail on a dark
// rounded square.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 16 + x) * 4)];
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      int dx2 = 2 * x - 15, dy2 = 2 * y - 15;  // doubled offsets from the centre (7.5, 7.5)
      int d2 = dx2 * dx2 + dy2 * dy2;          // 4 * squared distance
      bool ring = d2 >= 4 * 16 && d2 <= 4 * 36;
      bool tail = (x == y || x == y + 1) && x >= 10 && x <= 14;
      if (corner) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (ring || tail) {
        p[0] = 0xf2, p[1] = 0xa9, p[2] = 0x3b, p[3] = 0xff;
      } else {
        p[0] = p[1] = p[2] = 0x0f, p[3] = 0xff;
      }
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

}  // namespace

WindowIcon default_window_icon() {
  return WindowIcon{kIcon.data(), 16, 16};
}

}  // namespace velmora
