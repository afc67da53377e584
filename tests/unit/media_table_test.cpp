// The one table of extensions and media types: each list answers for its own users, with the
// letter case and the kind its lookup names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/media_table.hpp"

namespace velmora {
namespace {

using enum MediaList;
constexpr auto kExact = LetterCase::AsWritten;
// Letter case is chosen per lookup, not per list: with this value "M4V" finds the `m4v` row, while
// under `kExact` "MOV" and "JS" find nothing.
constexpr auto kAnyCase = LetterCase::AnyAscii;

// Turns a lookup result into a value the case tables can hold. A null row, meaning no match,
// becomes `nullopt`, so an expected miss compares like an expected hit and the pointer is not
// dereferenced. The copy into `std::string` makes the comparison go by content.
std::optional<std::string> type_of(const MediaRow* row) {
  if (!row) return std::nullopt;
  return std::string(row->type);
}

std::optional<std::string> extension_of(const MediaRow* row) {
  if (!row) return std::nullopt;
  return std::string(row->extension);
}

TEST(MediaTable, ExtensionToTypeDiffersByList) {
  struct Case {
    MediaList list;
    const char* extension;
    LetterCase letters;
    // An empty kind leaves the lookup unrestricted. It matters where one extension has two types:
    // in `DataUrlMedia`, "webm" gives video/webm for `Video` and audio/webm for `Audio`.
    std::optional<MediaKind> kind;
    std::optional<std::string> type;
  };
  // The misses matter as much as the hits, since they pin what a list leaves out. "m4a" is
  // audio/mp4 in `ProbedMp4Durations`, yet asking `DataUrlMedia` for it as `Video` gives nothing.
  // An empty extension must also miss rather than match some row.
  const Case cases[] = {
      {PackagedPage, "js", kExact, {}, "text/javascript"},
      {PackagedPage, "mjs", kExact, {}, "text/javascript"},
      {PackagedPage, "JS", kExact, {}, std::nullopt},
      {PackagedPage, "glb", kExact, {}, std::nullopt},
      {PackagedPage, "jpg", kExact, {}, std::nullopt},
      {LocalAssets, "glb", kAnyCase, {}, "model/gltf-binary"},
      {LocalAssets, "M4V", kAnyCase, {}, "video/mp4"},
      {LocalAssets, "WebM", kAnyCase, {}, "video/webm"},
      {LocalAssets, "js", kAnyCase, {}, std::nullopt},
      {LocalAssets, "tif", kAnyCase, {}, std::nullopt},
      {LocalAssets, "", kAnyCase, {}, std::nullopt},
      {DataUrlMedia, "m4v", kExact, MediaKind::Video, "video/mp4"},
      {DataUrlMedia, "3gpp", kExact, MediaKind::Video, "video/3gpp"},
      {DataUrlMedia, "mpeg", kExact, MediaKind::Video, "video/mpeg"},
      {DataUrlMedia, "webm", kExact, MediaKind::Video, "video/webm"},
      {DataUrlMedia, "webm", kExact, MediaKind::Audio, "audio/webm"},
      {DataUrlMedia, "m4a", kExact, MediaKind::Video, std::nullopt},
      {DataUrlMedia, "MOV", kExact, MediaKind::Video, std::nullopt},
      {ProbedImageSizes, "BMP", kAnyCase, {}, "image/bmp"},
      {ProbedImageSizes, "avif", kAnyCase, {}, std::nullopt},
      {ProbedMp4Durations, "m4a", kAnyCase, {}, "audio/mp4"},
      {ProbedMp4Durations, "webm", kAnyCase, {}, std::nullopt},
      {ProbedWavDurations, "WAV", kAnyCase, {}, "audio/wav"},
  };
  // `EXPECT_EQ` lets the loop go on after a mismatch, so one run reports each failing case, named
  // by its list's number and its key.
  for (const auto& c : cases)
    EXPECT_EQ(type_of(find_media_by_extension(c.list, c.extension, c.letters, c.kind)), c.type)
        << static_cast<int>(c.list) << " " << c.extension;
}

TEST(MediaTable, TypeToExtensionDiffersByList) {
  struct Case {
    MediaList list;
    const char* type;
    LetterCase letters;
    std::optional<MediaKind> kind;
    std::optional<std::string> extension;
  };
  // This direction is not simply the reverse of the one above: `DownloadedMedia` maps video/3gpp
  // to "3gp" and video/3gpp2 to "3gpp", while `DataUrlMedia` reads "3gpp" as video/3gpp. Types are
  // matched whole, so "image/png " with its trailing space misses even when case is ignored.
  const Case cases[] = {
      {StoredMedia, "video/mp4", kExact, {}, "mp4"},
      {StoredMedia, "video/x-m4v", kExact, {}, "m4v"},
      {StoredMedia, "image/jpg", kExact, {}, "jpg"},
      {StoredMedia, "audio/webm", kExact, {}, "webm"},
      {StoredMedia, "video/3gpp", kExact, {}, std::nullopt},
      {StoredMedia, "image/svg+xml", kExact, {}, std::nullopt},
      {DownloadedMedia, "video/3gpp", kExact, MediaKind::Video, "3gp"},
      {DownloadedMedia, "video/3gpp2", kExact, MediaKind::Video, "3gpp"},
      {DownloadedMedia, "audio/webm", kExact, MediaKind::Video, std::nullopt},
      {DownloadedMedia, "image/png", kExact, MediaKind::Audio, std::nullopt},
      {BundleAssetNames, "IMAGE/JPEG", kAnyCase, {}, "jpg"},
      {BundleAssetNames, "audio/x-wav", kAnyCase, {}, "wav"},
      {BundleAssetNames, "image/jpg", kAnyCase, {}, std::nullopt},
      {BundleAssetNames, "image/bmp", kAnyCase, {}, std::nullopt},
      {BundleAssetNames, "image/png ", kAnyCase, {}, std::nullopt},
      {AgentAttachments, "image/jpeg", kExact, {}, "jpg"},
      {AgentAttachments, "image/JPEG", kExact, {}, std::nullopt},
      {AgentAttachments, "image/jpg", kExact, {}, std::nullopt},
      {AgentAttachments, "image/bmp", kExact, {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extension_of(find_media_by_type(c.list, c.type, c.letters, c.kind)), c.extension)
        << static_cast<int>(c.list) << " " << c.type;
}

TEST(MediaTable, EndingsNeedTheDotAndTheirList) {
  struct Case {
    MediaList list;
    const char* text;
    LetterCase letters;
    std::optional<std::string> type;
  };
  // The dot must be in the text: "/m/shotpng" and a bare "png" miss, but ".png" hits with nothing
  // before the dot.
  const Case cases[] = {
      {LoadedImage, "/m/shot.jpeg", kExact, "image/jpeg"},
      {LoadedImage, "/m/shot.jpg", kExact, "image/jpeg"},
      {LoadedImage, "/m/SHOT.JPG", kExact, std::nullopt},
      {LoadedImage, "/m/shot.bmp", kExact, std::nullopt},
      {LoadedImage, "/m/shotpng", kExact, std::nullopt},
      {LoadedImage, "png", kExact, std::nullopt},
      {LoadedImage, ".png", kExact, "image/png"},
      {ImageUrlEndings, "https://h/a.TIFF", kAnyCase, "image/tiff"},
      {ImageUrlEndings, "https://h/a.Avif", kAnyCase, "image/avif"},
      {ImageUrlEndings, "https://h/a.svg", kAnyCase, std::nullopt},
      {ImageUrlEndings, "https://h/a.mp4", kAnyCase, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(type_of(find_media_by_ending(c.list, c.text, c.letters)), c.type)
        << static_cast<int>(c.list) << " " << c.text;
}

// The any-case lookups fold only the key, so the table itself is in lower case; every row is read
// by some list.
TEST(MediaTable, RowsAreLowerCaseAndListed) {
  // Rejects only ASCII A to Z, so digits and signs such as those in "video/3gpp" or
  // "image/svg+xml" pass. Empty text passes too, which is why emptiness is checked separately
  // below.
  auto lower = [](std::string_view text) {
    for (char c : text)
      if (c >= 'A' && c <= 'Z') return false;
    return true;
  };
  // Walks the table itself, so a new row is checked even if no case above names it. A row spelled
  // "WebM" would fail here, because a key folded to "webm" could not equal it.
  for (const MediaRow& row : media_table()) {
    EXPECT_TRUE(lower(row.extension) && lower(row.type)) << row.extension << " " << row.type;
    // Extensions are stored bare because callers look up "js", not ".js".
    EXPECT_FALSE(row.extension.empty() || row.extension.starts_with('.')) << row.type;
    EXPECT_NE(row.lists, 0u) << row.extension << " " << row.type;
  }
}

}  // namespace
}  // namespace velmora
