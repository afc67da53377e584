#include "util/media_table.hpp"

#include <array>

#include "util/ascii_case.hpp"

namespace velmora {
namespace {

constexpr std::uint32_t operator|(MediaList a, MediaList b) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b);
}
constexpr std::uint32_t operator|(std::uint32_t a, MediaList b) {
  return a | static_cast<std::uint32_t>(b);
}
constexpr std::uint32_t only(MediaList a) {
  return static_cast<std::uint32_t>(a);
}

using enum MediaList;
using K = MediaKind;

// Rows that share a key within one list answer in this order, so a list's preferred row for a
// media type (video/mp4 is stored as "mp4", not "m4v") comes first.
constexpr std::array kRows = std::to_array<MediaRow>({
    // Images.
    {"png", "image/png", K::Image,
     StoredMedia | LocalAssets | PackagedPage | LoadedImage | BundleAssetNames | BundleMediaKinds |
         AgentAttachments | ImageUrlEndings | ProbedImageSizes},
    {"jpg", "image/jpeg", K::Image,
     StoredMedia | LocalAssets | LoadedImage | BundleAssetNames | BundleMediaKinds |
         AgentAttachments | ImageUrlEndings | ProbedImageSizes},
    {"jpeg", "image/jpeg", K::Image,
     LocalAssets | LoadedImage | BundleMediaKinds | ImageUrlEndings | ProbedImageSizes},
    {"jpg", "image/jpg", K::Image, only(StoredMedia)},
    {"gif", "image/gif", K::Image,
     StoredMedia | LocalAssets | LoadedImage | BundleAssetNames | BundleMediaKinds |
         AgentAttachments | ImageUrlEndings | ProbedImageSizes},
    {"bmp", "image/bmp", K::Image, StoredMedia | LocalAssets | ImageUrlEndings | ProbedImageSizes},
    {"webp", "image/webp", K::Image,
     StoredMedia | LocalAssets | LoadedImage | BundleAssetNames | BundleMediaKinds |
         AgentAttachments | ImageUrlEndings | ProbedImageSizes},
    {"avif", "image/avif", K::Image, StoredMedia | LocalAssets | ImageUrlEndings},
    {"svg", "image/svg+xml", K::Image, LocalAssets | PackagedPage},
    {"tif", "image/tiff", K::Image, only(ImageUrlEndings)},
    {"tiff", "image/tiff", K::Image, only(ImageUrlEndings)},
    // Videos.
    {"mp4", "video/mp4", K::Video,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleAssetNames |
         BundleMediaKinds | ProbedMp4Durations},
    {"m4v", "video/x-m4v", K::Video, StoredMedia | DownloadedMedia},
    {"m4v", "video/mp4", K::Video, DataUrlMedia | LocalAssets | ProbedMp4Durations},
    {"webm", "video/webm", K::Video,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleAssetNames |
         BundleMediaKinds},
    {"mpg", "video/mpeg", K::Video, StoredMedia | DownloadedMedia | DataUrlMedia},
    {"mpeg", "video/mpeg", K::Video, only(DataUrlMedia)},
    {"mov", "video/quicktime", K::Video,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleMediaKinds |
         ProbedMp4Durations},
    {"avi", "video/x-msvideo", K::Video, StoredMedia | DownloadedMedia | DataUrlMedia},
    {"mkv", "video/x-matroska", K::Video,
     StoredMedia | DownloadedMedia | DataUrlMedia | BundleMediaKinds},
    {"3gp", "video/3gpp", K::Video, DownloadedMedia | DataUrlMedia},
    {"3gpp", "video/3gpp2", K::Video, only(DownloadedMedia)},
    {"3gpp", "video/3gpp", K::Video, only(DataUrlMedia)},
    // Audio.
    {"mp3", "audio/mpeg", K::Audio,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleAssetNames |
         BundleMediaKinds},
    {"mp3", "audio/mp3", K::Audio, StoredMedia | DownloadedMedia},
    {"wav", "audio/wav", K::Audio,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleAssetNames |
         BundleMediaKinds | ProbedWavDurations},
    {"wav", "audio/wave", K::Audio, StoredMedia | DownloadedMedia},
    {"wav", "audio/x-wav", K::Audio, StoredMedia | DownloadedMedia | BundleAssetNames},
    {"m4a", "audio/mp4", K::Audio,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleAssetNames |
         BundleMediaKinds | ProbedMp4Durations},
    {"m4a", "audio/x-m4a", K::Audio, StoredMedia | DownloadedMedia},
    {"aac", "audio/aac", K::Audio,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleMediaKinds},
    {"ogg", "audio/ogg", K::Audio,
     StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets | BundleAssetNames |
         BundleMediaKinds},
    {"opus", "audio/opus", K::Audio, StoredMedia | DownloadedMedia | DataUrlMedia},
    {"flac", "audio/flac", K::Audio, StoredMedia | DownloadedMedia | DataUrlMedia | LocalAssets},
    {"flac", "audio/x-flac", K::Audio, StoredMedia | DownloadedMedia},
    {"webm", "audio/webm", K::Audio, StoredMedia | DownloadedMedia | DataUrlMedia},
    // Texts of the interface and the asset protocol.
    {"html", "text/html", K::Text, only(PackagedPage)},
    {"js", "text/javascript", K::Text, only(PackagedPage)},
    {"mjs", "text/javascript", K::Text, only(PackagedPage)},
    {"css", "text/css", K::Text, only(PackagedPage)},
    {"json", "application/json", K::Text, LocalAssets | PackagedPage},
    {"txt", "text/plain", K::Text, only(LocalAssets)},
    // Models.
    {"glb", "model/gltf-binary", K::Model, only(LocalAssets)},
});

bool same(std::string_view key, std::string_view entry, LetterCase letters) {
  return letters == LetterCase::AnyAscii ? ascii_iequals(key, entry) : key == entry;
}

template <typename Match>
const MediaRow* first_row(MediaList list, std::optional<MediaKind> kind, Match match) {
  for (const MediaRow& row : kRows)
    if (row.in(list) && (!kind || row.kind == *kind) && match(row)) return &row;
  return nullptr;
}

}  // namespace

std::string_view media_kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return "image";
    case MediaKind::Video:
      return "video";
    case MediaKind::Audio:
      return "audio";
    case MediaKind::Text:
      return "text";
    case MediaKind::Model:
      return "model";
  }
  return "model";
}

std::span<const MediaRow> media_table() {
  return kRows;
}

const MediaRow* find_media_by_extension(MediaList list, std::string_view extension,
                                        LetterCase letters, std::optional<MediaKind> kind) {
  return first_row(list, kind,
                   [&](const MediaRow& row) { return same(extension, row.extension, letters); });
}

const MediaRow* find_media_by_type(MediaList list, std::string_view type, LetterCase letters,
                                   std::optional<MediaKind> kind) {
  return first_row(list, kind, [&](const MediaRow& row) { return same(type, row.type, letters); });
}

const MediaRow* find_media_by_ending(MediaList list, std::string_view text, LetterCase letters) {
  return first_row(list, std::nullopt, [&](const MediaRow& row) {
    std::size_t length = row.extension.size() + 1;
    if (text.size() < length) return false;
    std::string_view ending = text.substr(text.size() - length);
    return ending.front() == '.' && same(ending.substr(1), row.extension, letters);
  });
}

}  // namespace velmora
