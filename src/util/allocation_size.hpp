#pragma once
// What the allocator hands out for a request, for the code that counts the memory it holds.
#include <algorithm>
#include <cstddef>

namespace velmora {

// The bytes a request of `n` bytes takes from the allocator: 8 bytes of header, in steps of 16,
// at least 32 (none for none).
constexpr std::size_t allocation_size(std::size_t n) {
  return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15});
}

}  // namespace velmora
