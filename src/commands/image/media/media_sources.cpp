#include "commands/image/media/media_sources.hpp"

#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "commands/image/media/media_reference.hpp"
#include "commands/image/media/media_types.hpp"
#include "util/ascii_case.hpp"
#include "util/base64.hpp"
#include "util/named_file.hpp"
#include "util/path_limit.hpp"
#include "util/url_readers.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

// What differs between the three kinds of media.
struct KindRules {
  std::string_view word;
  std::string_view accept;
  std::string_view default_extension;
  std::string (*normalize)(std::string_view);
  std::optional<std::string> (*content_type_extension)(std::string_view);
  std::string_view file_url_failure;
  std::string_view local_failure;
  std::uint64_t max_file_bytes;  // a local file of the kind is read up to this
};

const KindRules kImage{"image",
                       kImageAccept,
                       "png",
                       &normalize_image_extension,
                       nullptr,
                       "Failed to read file:// image source: ",
                       "Failed to read local image source: ",
                       kMaxImageFileBytes};
const KindRules kVideo{"video",
                       kVideoAccept,
                       "mp4",
                       &normalize_video_extension,
                       &video_extension_for_content_type,
                       "Failed to read file:// video source: ",
                       "Failed to read local video source: ",
                       kMaxLocalMediaBytes};
const KindRules kAudio{"audio",
                       kAudioAccept,
                       "wav",
                       &normalize_audio_extension,
                       &audio_extension_for_content_type,
                       "Failed to read file:// audio source: ",
                       "Failed to read local audio source: ",
                       kMaxLocalMediaBytes};

// The extension of the last component of a path or URL: the text after its last dot, none when
// it has no dot, when its only dot is its first character, or when it is "..".
std::optional<std::string> name_extension(std::string_view text, bool backslash_separates) {
  std::size_t cut = backslash_separates ? text.find_last_of("/\\") : text.rfind('/');
  std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!utf8::is_valid(extension)) return std::nullopt;
  return std::string(extension);
}

std::string path_extension(const std::string& path, const KindRules& rules) {
  auto extension = name_extension(path, false);
  if (!extension) return std::string(rules.default_extension);
  return rules.normalize(*extension);
}

// The lighter check of a downloaded body that every resolver applies.
bool body_passes(std::string_view content_type, std::string_view body) {
  if (is_text_content_type(content_type)) return false;
  auto snippet = body_text_snippet(body, kBodySnippetChars);
  if (!snippet) return true;
  std::string_view start = skip_bom_and_white_space(*snippet);
  if (!start.empty() && (start.front() == '{' || start.front() == '[')) return false;
  return !sniff_html_body(*snippet);
}

std::string refused_body(const KindRules& rules, std::string_view content_type,
                         std::size_t length) {
  return fmt::format("Remote result did not return {} bytes (content-type={}, bytes={})",
                     rules.word, content_type, length);
}

// "data:<mime>;base64," in a buffer that has room for the payload of `bytes` bytes.
std::string data_url_head(std::string_view mime, std::size_t bytes) {
  constexpr std::string_view kData = "data:", kBase64 = ";base64,";
  std::string url;
  url.reserve(kData.size() + mime.size() + kBase64.size() + base64::encoded_length(bytes));
  url.append(kData).append(mime).append(kBase64);
  return url;
}

std::string system_failure_text(int number) {
  return fmt::format("{} (os error {})", std::strerror(number), number);
}

// A source that names a local file: its path and the read-failure prefix. A path the system
// cannot take (too long, or holding a NUL byte) is refused as its open would be, before the text
// is copied.
struct LocalSource {
  std::string path;
  std::string_view failure;
  std::optional<PathTextFault> fault;

  std::string refusal() const { return std::string(failure) + path_fault_os_text(*fault); }
};
std::optional<LocalSource> local_source(std::string_view text, const KindRules& rules) {
  if (text.starts_with("data:") || text.starts_with("http://") || text.starts_with("https://"))
    return std::nullopt;
  if (text.starts_with("file://")) {
    if (auto fault = file_url_path_fault(text, FileScheme::AnyCase))
      return LocalSource{{}, rules.file_url_failure, fault};
    return LocalSource{file_url_to_path(text, FileScheme::AnyCase), rules.file_url_failure};
  }
  if (auto fault = path_text_fault(text)) return LocalSource{{}, rules.local_failure, fault};
  return LocalSource{std::string(text), rules.local_failure};
}

MediaResult read_file_source(const LocalSource& local, const KindRules& rules) {
  if (local.fault) return std::unexpected(local.refusal());
  auto bytes = read_local_file(local.path, rules.max_file_bytes);
  if (!bytes) return std::unexpected(std::string(local.failure) + bytes.error());
  return ResolvedMedia{std::move(*bytes), path_extension(local.path, rules)};
}

std::string_view empty_source_text(const KindRules& rules) {
  return rules.word == "video" ? "Video source is empty" : "Audio source is empty";
}

// Video and audio: one pass without references.
MediaResult resolve_plain_source(std::string_view source, const KindRules& rules,
                                 const std::optional<MediaHeaders>& headers,
                                 const std::optional<MediaNetworkRouteDto>& network,
                                 network::ClientCache& clients,
                                 const DownloadEnvironment& environment) {
  std::string_view text = utf8::trim_white_space(source);
  if (text.empty()) return std::unexpected(std::string(empty_source_text(rules)));
  if (text.starts_with("data:")) {
    auto decoded = decode_data_url(text);
    if (!decoded) return std::unexpected(decoded.error());
    return ResolvedMedia{std::move(decoded->bytes), rules.normalize(decoded->extension)};
  }
  if (text.starts_with("http://") || text.starts_with("https://")) {
    DownloadRequest request{std::string(text), rules.accept, rules.word, headers, network};
    auto fetched = download_remote_media(request, environment, clients);
    if (!fetched) return std::unexpected(fetched.error());
    if (!body_passes(fetched->content_type, fetched->bytes))
      return std::unexpected(refused_body(rules, fetched->content_type, fetched->bytes.size()));
    std::optional<std::string> extension = rules.content_type_extension(fetched->content_type);
    if (!extension) {
      if (auto from_url = url_path_extension(text)) extension = rules.normalize(*from_url);
    }
    return ResolvedMedia{std::move(fetched->bytes),
                         extension.value_or(std::string(rules.default_extension))};
  }
  return read_file_source(*local_source(text, rules), rules);
}

std::expected<std::string, std::string> plain_source_data_url(
    std::string_view source, const KindRules& rules,
    std::string (*mime_for_extension)(std::string_view), network::ClientCache& clients) {
  std::string_view text = utf8::trim_white_space(source);
  if (text.empty()) return std::unexpected(std::string(empty_source_text(rules)));
  if (auto local = local_source(text, rules)) {
    if (local->fault) return std::unexpected(local->refusal());
    auto url = local_file_data_url(
        local->path, mime_for_extension(path_extension(local->path, rules)), rules.max_file_bytes);
    if (!url) return std::unexpected(std::string(local->failure) + url.error());
    return url;
  }
  auto media = resolve_plain_source(text, rules, std::nullopt, std::nullopt, clients, {});
  if (!media) return std::unexpected(std::move(media.error()));
  return data_url(mime_for_extension(media->extension), media->bytes);
}

}  // namespace

std::expected<void, std::string> read_local_file_pieces(
    const std::string& path, std::uint64_t max_bytes,
    const std::function<void(std::size_t size)>& begin,
    const std::function<void(std::string_view piece)>& piece) {
  auto failure = [max_bytes](const NamedFileError& error) {
    if (error.kind == NamedFileError::Kind::System) return system_failure_text(error.error_number);
    if (error.kind == NamedFileError::Kind::TooLarge)
      return fmt::format("the file grew past the {} bytes that can be loaded", max_bytes);
    return error.message;
  };
  auto file = NamedFile::open(path);
  if (!file) return std::unexpected(failure(file.error()));
  if (file->size() > max_bytes)
    return std::unexpected(
        fmt::format("the file has {} bytes, more than the {} bytes that can be "
                    "loaded",
                    file->size(), max_bytes));
  begin(static_cast<std::size_t>(file->size()));
  auto read = file->read_pieces(max_bytes, piece);
  if (!read) return std::unexpected(failure(read.error()));
  return {};
}

std::expected<std::string, std::string> read_local_file(const std::string& path,
                                                        std::uint64_t max_bytes) {
  std::string bytes;
  auto read = read_local_file_pieces(
      path, max_bytes, [&](std::size_t size) { bytes.reserve(size); },
      [&](std::string_view piece) { bytes.append(piece); });
  if (!read) return std::unexpected(std::move(read.error()));
  return bytes;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string url = data_url_head(mime, bytes.size());
  base64::Encoder encoder(url);
  encoder.add(bytes);
  encoder.finish();
  return url;
}

std::expected<std::string, std::string> local_file_data_url(const std::string& path,
                                                            std::string_view mime,
                                                            std::uint64_t max_bytes) {
  std::string url;
  std::optional<base64::Encoder> encoder;
  auto read = read_local_file_pieces(
      path, max_bytes,
      [&](std::size_t size) {
        url = data_url_head(mime, size);
        encoder.emplace(url);
      },
      [&](std::string_view piece) { encoder->add(piece); });
  if (!read) return std::unexpected(std::move(read.error()));
  encoder->finish();
  return url;
}

std::expected<DataUrl, std::string> decode_data_url(std::string_view text) {
  // The comma is looked for first: a text without one is malformed before it is anything else.
  constexpr DataUrlRule kRule{.prefix = DataUrlRule::Prefix::WithMarker,
                              .marker = DataUrlRule::Marker::Suffix};
  auto url = read_data_url(text, kRule);
  if (!url)
    return std::unexpected(std::string(url.error() == DataUrlFault::NoComma
                                           ? "Invalid data URL format"
                                           : "Only base64 data URL is supported"));
  auto bytes = base64::decode_explained(url->payload);
  if (!bytes) return std::unexpected("Failed to decode data URL: " + bytes.error());
  return DataUrl{std::move(*bytes), std::string(url->mime), mime_to_extension(url->mime)};
}

namespace {

// The text of normalize_local_path_input without its quotes and white space; whether it is a
// file URL.
std::string_view unquoted_path_text(std::string_view text, bool& file_url) {
  text = utf8::trim_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  text = utf8::trim_white_space(text);
  file_url = text.size() >= 7 && ascii_iequals(text.substr(0, 7), "file://");
  return text;
}

}  // namespace

std::string normalize_local_path_input(std::string_view text) {
  bool file_url = false;
  text = unquoted_path_text(text, file_url);
  if (file_url) return file_url_to_path(text, FileScheme::AnyCase);
  return std::string(text);
}

std::optional<PathTextFault> local_path_input_fault(std::string_view text) {
  bool file_url = false;
  text = unquoted_path_text(text, file_url);
  return file_url ? file_url_path_fault(text, FileScheme::AnyCase) : path_text_fault(text);
}

std::optional<std::string> url_path_extension(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  auto extension = name_extension(url, true);
  if (!extension) return std::nullopt;
  return normalize_image_extension(*extension);
}

MediaResult resolve_image_source(std::string_view source,
                                 const std::optional<MediaHeaders>& headers,
                                 const std::optional<MediaNetworkRouteDto>& network,
                                 network::ClientCache& clients,
                                 const DownloadEnvironment& environment) {
  // The text is looked at in place: a reference found in it (or in a body it led to) is kept in
  // `named`, and the look goes on there.
  std::string_view current = utf8::trim_white_space(source);
  std::string named;
  int replacements = 0;
  for (;;) {
    if (current.starts_with("data:")) {
      auto decoded = decode_data_url(current);
      if (!decoded) return std::unexpected(decoded.error());
      return ResolvedMedia{std::move(decoded->bytes), std::move(decoded->extension)};
    }
    if (replacements < kMaxImageReferenceReplacements) {
      auto found = find_media_in_json(current);
      if (found && *found != current) {
        named = std::move(*found);
        current = named;
        ++replacements;
        continue;
      }
    }
    if (current.starts_with("http://") || current.starts_with("https://")) {
      DownloadRequest request{std::string(current), kImageAccept, "image", headers, network};
      auto fetched = download_remote_media(request, environment, clients);
      if (!fetched) return std::unexpected(fetched.error());
      std::optional<std::string> extension;
      if (fetched->content_type != "unknown") extension = mime_to_extension(fetched->content_type);
      if (replacements < kMaxImageReferenceReplacements && utf8::is_valid(fetched->bytes)) {
        if (auto found = find_media_in_json(fetched->bytes)) {
          named = std::move(*found);
          current = named;
          ++replacements;
          continue;
        }
      }
      if (!body_passes(fetched->content_type, fetched->bytes))
        return std::unexpected(refused_body(kImage, fetched->content_type, fetched->bytes.size()));
      if (!extension) extension = url_path_extension(current);
      return ResolvedMedia{std::move(fetched->bytes), extension.value_or("png")};
    }
    return read_file_source(*local_source(current, kImage), kImage);
  }
}

MediaResult resolve_video_source(std::string_view source,
                                 const std::optional<MediaHeaders>& headers,
                                 const std::optional<MediaNetworkRouteDto>& network,
                                 network::ClientCache& clients,
                                 const DownloadEnvironment& environment) {
  return resolve_plain_source(source, kVideo, headers, network, clients, environment);
}

MediaResult resolve_audio_source(std::string_view source, network::ClientCache& clients,
                                 const DownloadEnvironment& environment) {
  return resolve_plain_source(source, kAudio, std::nullopt, std::nullopt, clients, environment);
}

MediaResult load_image_source_bytes(std::string_view source, network::ClientCache& clients) {
  return resolve_image_source(source, std::nullopt, std::nullopt, clients);
}

std::expected<std::string, std::string> video_source_data_url(std::string_view source,
                                                              network::ClientCache& clients) {
  return plain_source_data_url(source, kVideo, &video_mime_for_extension, clients);
}

std::expected<std::string, std::string> audio_source_data_url(std::string_view source,
                                                              network::ClientCache& clients) {
  return plain_source_data_url(source, kAudio, &audio_mime_for_extension, clients);
}

}  // namespace velmora::media
