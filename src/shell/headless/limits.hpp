#pragma once
// The limits of the headless shell, one block each: what it bounds and why.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "shell/core/limits.hpp"

namespace velmora {

// ---- Requests --------------------------------------------------------------------------------

// A request body holds one command message (kMaxCommandMessageBytes), the window's cap too.
inline constexpr std::uint64_t kMaxRequestBodyBytes = kMaxCommandMessageBytes;

// Bytes of request bodies held at once, all connections together: two of the largest bodies.
// A request whose body does not fit beside those in flight is answered 503 before it is read.
inline constexpr std::uint64_t kMaxRequestBodiesInFlightBytes = 2 * kMaxRequestBodyBytes;

// A command that has not answered by then is answered "timed out" (503), so a client never waits
// without end on a handler that hangs.
inline constexpr std::chrono::milliseconds kCommandDeadline = std::chrono::minutes(10);

// ---- Replies ---------------------------------------------------------------------------------

// A text of an answer (the answer itself or a member of it) from this size on is sent straight
// from the text, without a serialised copy: below it the copy costs less than the second write.
inline constexpr std::size_t kStreamedTextBytes = 1 << 20;

// The messages queued for one event stream, in bytes; a client whose queue would pass this is
// dropped, so a client that falls behind cannot make the shell hold its events without end.
inline constexpr std::size_t kMaxQueuedEventBytes = 64 * 1024 * 1024;

// An event stream's writer takes the queued events in batches of about this many bytes.
inline constexpr std::size_t kEventFrameBatchBytes = 1 << 20;

// ---- Test scripts ----------------------------------------------------------------------------

// The scripted dialog answers a test hands the shell: a few answers per dialog kind.
inline constexpr std::uint64_t kMaxDialogScriptBytes = 1 << 20;

}  // namespace velmora
