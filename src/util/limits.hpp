#pragma once
// The limits of the utility layer, one block each: what it bounds and why. Upper layers name
// these where they bound the same thing, rather than keeping a copy of the value.
#include <cstddef>
#include <cstdint>

namespace velmora {

// ---- JSON ----------------------------------------------------------------------------------

// Containers nested deeper than this are refused when a text is parsed. Every text from outside
// the process (page bodies, service replies, stored rows and records) is parsed through the one
// entry, so no value in the program is deeper: walks, copies and writers of a value may recurse.
// Deeper would let an outside text exhaust the stack of such a walk; shallower would refuse
// projects whose nodes nest their data.
inline constexpr int kMaxJsonDepth = 128;

// The memory that the value built from a text may take, at most: the size of the text once more,
// and this much for the texts whose many small values cost more than their characters (a JSON
// value is 16 bytes, and every object, array and string is an allocation of its own). A text of
// long strings or of byte lists fits whatever its size; a large text of empty objects or zeros,
// which would take twenty times its size, is refused before its value outgrows the bound.
inline constexpr std::size_t kMaxJsonValueExtraBytes = std::size_t{128} << 20;

// A parse asks its stop question before it starts and after each this many characters: more
// lets an abandoned parse run on longer, less spends the parse's time on asking.
inline constexpr std::ptrdiff_t kJsonStopBytes = 64 * 1024;

// After a text at least this long, a parse hands the memory its reader let go back to the system.
// The reader's buffer for a long string grows by doubling; the allocator keeps the smaller buffers
// it left behind in the parsing thread's arena, where each such parse on another thread would add
// tens of MiB that stay resident. Smaller texts leave too little behind to be worth the walk over
// the arenas.
inline constexpr std::size_t kJsonReleaseAfterBytes = std::size_t{8} << 20;

// ---- Files -----------------------------------------------------------------------------------

// A partial name longer than this (the file systems' name limit) falls back to ".<uuid>.partial";
// a longer name would fail to be created at all.
inline constexpr std::size_t kMaxPartialNameBytes = 255;

// A bounded read of a caller-named file holds at most this much at a time, whatever its limit:
// larger pieces cost memory for nothing, smaller ones cost system calls.
inline constexpr std::uint64_t kMaxFileReadPieceBytes = std::uint64_t{1} << 20;
// ... and starts with at least this much, for files that claim a size of nothing.
inline constexpr std::uint64_t kMinFileReadPieceBytes = 4096;

// The record of a partial file written beside a user's file is read up to this many bytes (a
// path and a UUID fit with room to spare); a longer record is damaged and is not trusted.
inline constexpr std::uint64_t kMaxLedgerRecordBytes = 4096;

// ---- Images ----------------------------------------------------------------------------------

// The most memory one decode of an image may allocate for pixels (the codec names it as its
// budget; it is here because image reads below the codec are bounded by it). Larger lets one
// image file of a few kilobytes that claims a huge canvas take the memory of the machine; smaller
// refuses photographs and sheets the application makes itself (8192 x 8192 RGBA is 256 MiB).
inline constexpr std::uint64_t kMaxDecodeBytes = 512ull * 1024 * 1024;

// One image file read into memory, wherever it is read (a local image source, a reference image
// sent to an image service, the whole file a header probe falls back to, the clipboard's image):
// the decode budget, since an encoded image larger than what its decode may allocate cannot be
// decoded anyway. Larger would hold more memory for nothing; smaller would refuse images the
// codec can decode.
inline constexpr std::uint64_t kMaxImageFileBytes = kMaxDecodeBytes;

// ---- Outside services ------------------------------------------------------------------------

// The body of a service's reply that an HTTP client reads into memory unless the request names
// its own cap: bounds what an outside server can make us hold; smaller would refuse the images
// and documents that services return.
inline constexpr std::size_t kMaxHttpReplyBodyBytes = std::size_t{64} << 20;

// The head of a service's reply (every head of one exchange, informational ones included, from
// the status line to the blank line), and apart from it the trailers after a chunked body, each
// at most: libcurl keeps every line of both until the exchange's handle goes, about 80 bytes of
// memory for a line of 10. The head's value is libcurl's own cap; larger would let trailers that
// never end grow the process until the time-out, smaller would refuse heads that services send.
inline constexpr std::size_t kMaxHttpReplySectionBytes = std::size_t{300} * 1024;

// Kept connection caches (curl multi handles) per client: more holds sockets nobody uses,
// fewer makes parallel requests connect again.
inline constexpr std::size_t kMaxIdleCurlHandles = 16;

// ---- Randomness ------------------------------------------------------------------------------

// A random source that keeps answering 0 bytes this many times in a row is broken (a kernel
// source never does this); the secret then fails rather than waiting forever.
inline constexpr int kMaxEmptyRandomReads = 16;

}  // namespace velmora
