#pragma once
// The limits of the Jianying family, one block each: what it bounds and why. An image file read
// whole to find its header is bounded by the one image-file bound, kMaxImageFileBytes.
#include <cstddef>
#include <cstdint>

#include "util/limits.hpp"

namespace velmora {

// ---- Drafts ----------------------------------------------------------------------------------

// A draft file's text may be this long (exactly 16 MiB is accepted); it is read and parsed whole.
inline constexpr std::uint64_t kMaxDraftFileBytes = 16'777'216;

// A draft folder's name is cut to this many characters.
inline constexpr std::size_t kMaxDraftNameChars = 60;

// "<name> (2)" to "<name> (99)" are tried after "<name>"; then "<name>-<unix seconds>", and
// beyond it "<name>-<unix seconds>-<k>" for k up to the second bound: a folder that fills faster
// than that is refused rather than searched for ever.
inline constexpr int kMaxNumberedDraftFolders = 99;
inline constexpr int kMaxTimedDraftFolders = 999;

// ---- The media probe -------------------------------------------------------------------------

// The reader's buffer: a walk over a large file costs a few reads of this size.
inline constexpr std::size_t kProbeBufferBytes = 8192;

// The MP4 walk looks into nested "moov" boxes up to this depth (the top level is depth 0), so a
// file of boxes nested without end cannot exhaust the stack.
inline constexpr unsigned kMaxBoxDepth = 5;

// An image header is looked for in this much of the file first; the whole file (up to
// kMaxImageFileBytes) is read only when the header lies further in.
inline constexpr std::size_t kImageHeadBytes = 1 << 20;

}  // namespace velmora
