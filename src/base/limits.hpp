#pragma once
// The limits of the base layer, one block each: what it bounds and why.
#include <cstddef>
#include <cstdint>

#include "util/limits.hpp"

namespace velmora {

// ---- Command messages ------------------------------------------------------------------------

// The largest image the application takes in: the cap on a downloaded image, which the image
// commands name. Larger would let one command message grow past what a page can send.
inline constexpr std::uint64_t kMaxCommandImageBytes = 64ull * 1024 * 1024;

// A page's command message (the headless shell's request body, the window's script message)
// larger than this is refused before it is read. The largest image sent as `bytes`, a JSON array
// of numbers, takes up to four characters per byte ("255,"); 1 MiB more holds the other
// arguments. Eight turn attachments as Base64 (8 x 27,962,034 characters and a 64 KiB prompt,
// about 214 MiB) fit below this too. Smaller would refuse such images; larger would let a page
// make the process hold more for one call.
inline constexpr std::uint64_t kMaxCommandMessageBytes = 4 * kMaxCommandImageBytes + 1024 * 1024;
static_assert(kMaxCommandMessageBytes == 257ull * 1024 * 1024);

// ---- The end ---------------------------------------------------------------------------------

// A value by which the application's end names a piece of work it leaves unsettled (a command's
// job id or file, a command name from a page) is cut to this many bytes: an id or a path is far
// shorter, and a page that sends a huge one does not make each piece of work keep it twice.
inline constexpr std::size_t kMaxNamedWorkValueBytes = 512;

}  // namespace velmora

namespace velmora::log {

// ---- Log -------------------------------------------------------------------------------------

// Lines waiting for the log's writer thread, at most; a line beyond them is dropped at once.
// More holds memory while a slow disk stalls the writer; fewer drops lines of a burst.
inline constexpr std::size_t kMaxQueuedLogLines = 128'000;

// One record's message, and each of its text fields, is cut to this many bytes as written (by the
// log's cut rule: whole characters and escapes, then "..."), so that no call grows the log by
// more than about this much whatever text it is handed. The log reader shows at most 4,096
// bytes of a message; more is kept for a reader of the file itself.
inline constexpr std::size_t kMaxLogTextBytes = 64 * 1024;

}  // namespace velmora::log
