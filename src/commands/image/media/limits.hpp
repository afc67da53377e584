#pragma once
// The limits of the image family (media sources, downloads, the store, previews, sheets, splits
// and PNG metadata), one block each: what it bounds and why. The family's sub-folders and its own
// files all include this one header, so it sits in the lowest of them.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/limits.hpp"
#include "util/limits.hpp"

namespace velmora::media {

// ---- Downloads -------------------------------------------------------------------------------

// The body of one downloaded item per kind, and the time its whole download may take: an image
// is what a command message may carry back (kMaxCommandImageBytes), audio and video are larger
// and slower. Larger bounds let a remote service make the process hold more; smaller ones refuse
// the results that services return.
inline constexpr std::size_t kMaxImageDownloadBytes = kMaxCommandImageBytes;   // 67,108,864
inline constexpr std::size_t kMaxAudioDownloadBytes = std::size_t{128} << 20;  // 134,217,728
inline constexpr std::size_t kMaxVideoDownloadBytes = std::size_t{512} << 20;  // 536,870,912
inline constexpr std::chrono::seconds kImageTimeout{45};
inline constexpr std::chrono::seconds kAudioTimeout{120};
inline constexpr std::chrono::seconds kVideoTimeout{300};

// Redirects the download follows itself, checking every target: one more fails it, so a chain of
// redirects cannot hold it or walk it to a local address.
inline constexpr int kMaxMediaRedirects = 5;

// Attempts per network route; a failure that may pass is tried again up to this many times in
// all, so a flaky route costs a few seconds more, never an endless loop.
inline constexpr int kMaxMediaAttemptsPerRoute = 3;

// Kept connections idle for longer than this are closed.
inline constexpr std::chrono::seconds kMediaPoolIdleTime{90};

// ---- Media sources ---------------------------------------------------------------------------

// An image source may name a further reference (a JSON reply, bare Base64) this many times, so
// that replies naming each other cannot hold the command.
inline constexpr int kMaxImageReferenceReplacements = 3;

// The JSON walk of a reply looks no deeper than this for the media it names (the root is
// depth 0).
inline constexpr int kMaxMediaReferenceDepth = 8;

// Local video and audio files larger than this are not read into memory (a local image file is
// read up to kMaxImageFileBytes): a video is held whole and sent to the page as a data URL.
inline constexpr std::uint64_t kMaxLocalMediaBytes = std::uint64_t{2} << 30;

// ---- The media store and saved files ---------------------------------------------------------

// A stored file's extension must be 1 to this many ASCII letters or digits after normalising;
// any other extension is replaced by the kind's default, so no extension can reach outside the
// store's folder or break the content name.
inline constexpr std::size_t kMaxStoredExtensionChars = 10;

// A folder save whose free name is taken by someone else before the write picks again this often.
inline constexpr int kMaxFolderSaveAttempts = 3;

// Numbered candidates "<stem>-1.<ext>" up to "<stem>-9999.<ext>" are tried.
inline constexpr int kMaxNumberedCandidates = 9999;

// A stem is cut to at most this many bytes (at a character boundary), so that the stem, a
// "-<n>" suffix and an extension stay below the file systems' 255-byte name limit.
inline constexpr std::size_t kMaxFileStemBytes = 200;

// The counters file holds one number per kind of generated media; anything larger is not it.
inline constexpr std::uint64_t kMaxCountersFileBytes = 64 * 1024;

// ---- Previews --------------------------------------------------------------------------------

// The longest side a node preview may be asked for: smaller previews show nothing, larger ones
// cost the memory of the full image again.
inline constexpr std::uint32_t kMinPreviewDimension = 64;
inline constexpr std::uint32_t kMaxPreviewDimension = 4096;

// ---- Sheets, splits and metadata -------------------------------------------------------------

// The layout of a storyboard sheet is clamped to these: the gap between cells, the outer padding
// and the note strip in pixels, the font size, and the longest side of the sheet. The longest
// side bounds the canvas (8192 x 8192 RGBA is 256 MiB, half the decode budget).
inline constexpr std::uint32_t kMaxCellGap = 240;
inline constexpr std::uint32_t kMaxOuterPadding = 360;
inline constexpr std::uint32_t kMaxNoteHeight = 360;
inline constexpr std::uint32_t kMinFontSize = 10;
inline constexpr std::uint32_t kMaxFontSize = 240;
inline constexpr std::uint32_t kMinSheetSide = 1024;
inline constexpr std::uint32_t kMaxSheetSide = 8192;

// Once scaled to the sheet, a cell keeps at least this many pixels a side and its text this font
// size, so that a sheet of many cells stays legible.
inline constexpr std::uint32_t kMinScaledCell = 8;
inline constexpr std::uint32_t kMinScaledFont = 9;

// A sheet of more cells than this, or whose canvas would need more bytes than the decode budget,
// is refused before anything is allocated or fetched.
inline constexpr std::uint64_t kMaxSheetCells = 10'000;

// A grid may hold at most this many tiles; more fails before any tile is cut.
inline constexpr std::uint64_t kMaxGridTiles = 10'000;

// Compressed metadata text is inflated to at most this many bytes; a larger one is refused. What
// this application writes is far below it: even a sheet of 10,000 frames (the most a sheet or a
// split makes) with a note of 800 bytes on each frame stays under it.
inline constexpr std::size_t kMaxMetadataTextBytes = 8u << 20;

}  // namespace velmora::media
