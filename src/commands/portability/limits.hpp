#pragma once
// The limits of the portability family (bundles and settings files), one block each: what it
// bounds and why.
#include <cstddef>
#include <cstdint>

namespace velmora {

// ---- Bundles ---------------------------------------------------------------------------------

// Entries of one bundle archive, and the assets it may declare (the entries less the manifest and
// the project): an archive of more is refused before any entry is read, since each entry costs a
// look-up and a row.
inline constexpr std::uint64_t kMaxBundleEntries = 10'000;
inline constexpr std::uint64_t kMaxBundleAssets = 9'998;

// One entry or asset (its declared size, and the bytes read for it): each is held whole in
// memory while it is hashed and written, so this is what one asset may cost.
inline constexpr std::uint64_t kMaxBundleFileBytes = 1'073'741'824;

// All entries, and all declared asset sizes, together: what one import may write to the disk.
inline constexpr std::uint64_t kMaxBundleTotalBytes = 4'294'967'296;

// "manifest.json" and "project.json" as read: both are parsed whole into JSON values.
inline constexpr std::uint64_t kMaxCriticalFileBytes = 67'108'864;

// The largest integer the page's numbers hold exactly (2^53 - 1); a larger size or count in a
// manifest cannot have been written by the application.
inline constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;

// An asset's extension is at most this many characters; a longer one is no media extension.
inline constexpr std::size_t kMaxAssetExtensionChars = 8;

// A project or asset id in a bundle is at most this long; it becomes part of names and rows.
inline constexpr std::size_t kMaxPortableIdLength = 128;

// Bundle jobs that run at once; each uses every core for its assets, so more would only share
// them and hold more memory. The others wait their turn.
inline constexpr std::size_t kMaxRunningBundleJobs = 2;

// The read buffer of a ZIP entry grows with what actually arrives by pieces of this size, never
// with a declared size; an export copies a file into the archive by pieces of the second size.
inline constexpr std::size_t kZipReadChunkBytes = 64 * 1024;
inline constexpr std::size_t kExportCopyChunkBytes = 1 << 20;

// ---- Settings files --------------------------------------------------------------------------

// A settings backup file is one UTF-8 text of at most this many bytes, read whole.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 16'777'216;

}  // namespace velmora
