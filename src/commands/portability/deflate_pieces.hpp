#pragma once
// One ZIP entry deflated as independent pieces, as parallel gzip tools do: each piece is
// compressed on its own (no back-reference reaches into the piece before it), every piece but the
// last ends on a byte boundary without the final-block mark, so the pieces joined in order are one
// deflate stream; the entry's CRC-32 is the pieces' CRCs combined. The bytes depend only on the
// content, never on how many threads made them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::size_t kDeflatePieceBytes = 1 << 20;
inline constexpr int kDeflatePieceLevel = 6;

struct DeflatedPiece {
  std::string data;  // raw deflate, no header
  std::uint32_t crc = 0;
};

// The number of pieces an entry of `size` bytes is cut into (an empty entry is one empty piece).
std::uint64_t deflate_piece_count(std::uint64_t size);

DeflatedPiece deflate_piece(std::string_view bytes, bool last);

// The CRC-32 of A followed by B, from the CRC of each and the length of B.
std::uint32_t combine_crc32(std::uint32_t a, std::uint32_t b, std::uint64_t b_length);

}  // namespace velmora
