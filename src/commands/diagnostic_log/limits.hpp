#pragma once
// The limits of the diagnostic log reader, one block each: what it bounds and why. Together they
// bound the work of one call, which the page may make as often as it likes.
#include <cstddef>

namespace velmora::diagnostic_log {

// One call reads at most this many bytes, from the ends of at most this many log files (one seek
// and one bounded read per file): the newest records are what the page shows, and a week of
// daily files is what the log keeps.
inline constexpr std::size_t kMaxLogReadBytes = 1'048'576;
inline constexpr std::size_t kMaxLogFiles = 7;

// Records kept for one answer, at most, whatever the page asks for.
inline constexpr std::size_t kMaxCollected = 250;

// Each line is cut to this many bytes before any pattern beyond the redaction runs, so that a
// long line costs the patterns no more than a short one.
inline constexpr std::size_t kMaxLineBytes = 4096;

// A record's source is kept up to this many bytes, and the page's free-text filter up to this
// many characters.
inline constexpr std::size_t kMaxSourceBytes = 160;
inline constexpr std::size_t kMaxFilterChars = 200;

}  // namespace velmora::diagnostic_log
