#pragma once
// Turning a media source (a data URL, an http or https URL, a file URL or a local path) into the
// media's bytes and a lower-case extension label (never checked against the bytes).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/image/media/download_route.hpp"
#include "commands/image/media/limits.hpp"
#include "commands/image/media/remote_download.hpp"
#include "util/path_limit.hpp"

namespace velmora::media {

inline constexpr std::string_view kImageAccept =
    "image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8";
inline constexpr std::string_view kVideoAccept =
    "video/mp4,video/webm,video/quicktime,video/*,*/*;q=0.8";
inline constexpr std::string_view kAudioAccept =
    "audio/mpeg,audio/wav,audio/ogg,audio/webm,audio/*,*/*;q=0.8";

struct ResolvedMedia {
  std::string bytes;
  std::string extension;
};

using MediaResult = std::expected<ResolvedMedia, std::string>;

// Remote sources are downloaded with `clients` (the application's MediaClients).
MediaResult resolve_image_source(std::string_view source,
                                 const std::optional<MediaHeaders>& headers,
                                 const std::optional<MediaNetworkRouteDto>& network,
                                 network::ClientCache& clients,
                                 const DownloadEnvironment& environment = {});
MediaResult resolve_video_source(std::string_view source,
                                 const std::optional<MediaHeaders>& headers,
                                 const std::optional<MediaNetworkRouteDto>& network,
                                 network::ClientCache& clients,
                                 const DownloadEnvironment& environment = {});
MediaResult resolve_audio_source(std::string_view source, network::ClientCache& clients,
                                 const DownloadEnvironment& environment = {});
// resolve_image_source without headers and route: the common entry of the image commands.
MediaResult load_image_source_bytes(std::string_view source, network::ClientCache& clients);

struct DataUrl {
  std::string bytes;
  std::string mime;
  std::string extension;  // mime_to_extension of the MIME part
};
// "Invalid data URL format", "Only base64 data URL is supported",
// "Failed to decode data URL: <fault>".
std::expected<DataUrl, std::string> decode_data_url(std::string_view text);

std::string normalize_local_path_input(std::string_view text);
// Why the path that normalize_local_path_input gives for `text` cannot be handed to the system
// (util/path_limit.hpp): too long, judged before the text is copied or decoded (a text that may
// give a shorter path is left to the system), or holding a NUL byte. read_local_file words it as
// path_fault_os_text does.
std::optional<PathTextFault> local_path_input_fault(std::string_view text);
std::optional<std::string> url_path_extension(std::string_view url);

// The whole file, or the error's description (as the system gives it); a file larger than
// `max_bytes` (kMaxImageFileBytes for images, kMaxLocalMediaBytes otherwise) is not read.
std::expected<std::string, std::string> read_local_file(const std::string& path,
                                                        std::uint64_t max_bytes);
// The same file handed over in pieces as it is read: `begin` learns its size before the first
// piece, and no piece is held after its call. A failure may come after some pieces.
std::expected<void, std::string> read_local_file_pieces(
    const std::string& path, std::uint64_t max_bytes,
    const std::function<void(std::size_t size)>& begin,
    const std::function<void(std::string_view piece)>& piece);

// "data:<mime>;base64,<payload>", built in one buffer of its final size.
std::string data_url(std::string_view mime, std::string_view bytes);
// The data URL of a local file, encoded as the file is read: the file is never held whole.
std::expected<std::string, std::string> local_file_data_url(const std::string& path,
                                                            std::string_view mime,
                                                            std::uint64_t max_bytes);
// The data URLs of load_video_source_data_url and load_audio_source_data_url: the source
// resolved as resolve_video_source or resolve_audio_source does without headers and route, the
// MIME type from the resolved extension. A local source is encoded as it is read.
std::expected<std::string, std::string> video_source_data_url(std::string_view source,
                                                              network::ClientCache& clients);
std::expected<std::string, std::string> audio_source_data_url(std::string_view source,
                                                              network::ClientCache& clients);

}  // namespace velmora::media
