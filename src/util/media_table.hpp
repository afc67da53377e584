#pragma once
// The one table of file extensions and media types: which extension a stored or served file of a
// media type gets, which media type a file of an extension is served or labelled as, and what kind
// of medium (image, video, audio, ...) each is.
//
// The users of the table do not all give the same answers: the page protocol serves ".js" as
// text/javascript and ".glb" as a byte stream while the asset protocol serves ".glb" as
// model/gltf-binary, and the media store names video/x-m4v "m4v" while the data URLs label "m4v"
// as video/mp4. So every row says in which of the named lists below it stands, and every lookup
// names the list it reads; a lookup also says whether it compares the letters as written or ASCII
// case-insensitively. Where one list holds more than one row for a key, the first row in table
// order answers.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora {

enum class MediaKind { Image, Video, Audio, Text, Model };

// "image", "video", "audio", "text" or "model".
std::string_view media_kind_name(MediaKind kind);

// The lists of the table, one per rule that reads it.
enum class MediaList : std::uint32_t {
  // The media commands: the MIME type of an image, video or audio to the extension it is stored
  // under.
  StoredMedia = 1u << 0,
  // The content type of a downloaded video or audio to the extension of the download.
  DownloadedMedia = 1u << 1,
  // The known video and audio extensions, and the MIME type of a data URL made of such a file.
  DataUrlMedia = 1u << 2,
  // The content type of a local file served through the asset protocol.
  LocalAssets = 1u << 3,
  // The content type of a file of the packaged interface served through the page protocol.
  PackagedPage = 1u << 4,
  // The MIME type of an image loaded from a path (load_image), by the path's ending.
  LoadedImage = 1u << 5,
  // The MIME type of a project asset to the extension of its file inside a bundle.
  BundleAssetNames = 1u << 6,
  // The endings by which a bundle's asset is judged an image, a video or an audio.
  BundleMediaKinds = 1u << 7,
  // The image types an external agent's attachment may declare, and their extensions.
  AgentAttachments = 1u << 8,
  // The endings that make an http(s) URL in a provider's reply an image reference.
  ImageUrlEndings = 1u << 9,
  // The extensions of material files whose pixel size the media probe reads.
  ProbedImageSizes = 1u << 10,
  // The extensions of material files whose duration the MP4 box walk reads.
  ProbedMp4Durations = 1u << 11,
  // The extensions of material files whose duration the WAV chunk walk reads.
  ProbedWavDurations = 1u << 12,
};

// How a lookup compares the key with the table, whose extensions and types are lower case.
enum class LetterCase {
  AsWritten,  // byte for byte: "PNG" is not "png"
  AnyAscii,   // A to Z match a to z; every other byte as written
};

struct MediaRow {
  std::string_view extension;  // without the dot, lower case
  std::string_view type;       // "type/subtype", lower case
  MediaKind kind;
  std::uint32_t lists;  // MediaList bits

  bool in(MediaList list) const { return (lists & static_cast<std::uint32_t>(list)) != 0; }
};

// Every row, in table order.
std::span<const MediaRow> media_table();

// The first row of the list with this extension (given without its dot), of this kind when one is
// given; nothing when there is none.
const MediaRow* find_media_by_extension(MediaList list, std::string_view extension,
                                        LetterCase letters,
                                        std::optional<MediaKind> kind = std::nullopt);
// The first row of the list with this media type (the type alone, no parameters), of this kind
// when one is given.
const MediaRow* find_media_by_type(MediaList list, std::string_view type, LetterCase letters,
                                   std::optional<MediaKind> kind = std::nullopt);
// The first row of the list such that the text ends with "." and its extension.
const MediaRow* find_media_by_ending(MediaList list, std::string_view text, LetterCase letters);

}  // namespace velmora
