#pragma once
// The limits of the image codec, one block each: what it bounds and why.
#include <cstddef>
#include <cstdint>

#include "util/limits.hpp"

namespace velmora::codec {

// The decode budget: the most memory one decode may allocate for pixels (defined with the image
// file bound in util/limits.hpp).
using velmora::kMaxDecodeBytes;

// The largest chunk length the PNG format allows; a text chunk that would pass it is refused.
inline constexpr std::uint32_t kMaxPngChunkLength = 0x7fffffffu;

// The largest IDAT chunk written; the image data continues in further chunks. Larger chunks hold
// more of the compressed data at once, smaller ones spend more bytes on chunk heads and CRCs.
inline constexpr std::size_t kMaxIdatChunkBytes = 1 << 20;

}  // namespace velmora::codec
