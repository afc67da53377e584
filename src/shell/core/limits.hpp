#pragma once
// The limits of the shell core, one block each: what it bounds and why. The cap on a page's
// command message is the base layer's kMaxCommandMessageBytes.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/limits.hpp"

namespace velmora {

// ---- The asset protocol ----------------------------------------------------------------------

// One range of a packaged or user file that the asset protocol answers carries at most this many
// bytes (the end is cut); the media player asks again for the rest, so a large file is never
// held whole for one answer.
inline constexpr std::uint64_t kMaxAssetRangeBytes = 1'024'000;

// Ranges of one request (after joining) beyond this many are not served: each costs a part of
// the answer, and a request of thousands of tiny ranges would cost more than the file.
inline constexpr std::size_t kMaxAssetRangeParts = 64;

// ---- The loopback media endpoint -------------------------------------------------------------

// The media player sends no bodies; a small one is read and dropped with its answer, a larger one
// refused on its head, and all such bodies together are held up to the second bound.
inline constexpr std::uint64_t kMaxMediaRequestBodyBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxMediaBodiesInFlightBytes = 1024 * 1024;

// ---- Command messages in the backends --------------------------------------------------------

// A command message up to this size is parsed where it arrives (the headless shell's I/O thread,
// the window's loop thread); a larger one on a worker, so that one large call does not hold the
// other connections or the window.
inline constexpr std::size_t kMaxInlineParseBytes = 64 * 1024;

// ---- The application's end -------------------------------------------------------------------

// Once the application is closed (its window, a termination signal, the end of the session, a
// lost display), the work in flight gets at most this long to settle before the process ends: a
// command that a page sent before the close runs to its answer, a generation service's answer is
// awaited and stored. A generation service commonly answers within this; longer would keep a
// process that the user closed for more than half a minute.
inline constexpr std::chrono::seconds kMaxEndSettleTime{30};

}  // namespace velmora
