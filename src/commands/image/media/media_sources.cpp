#include "commands/image/media/media_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "commands/image/media/media_reference.hpp"
#include "commands/image/media/media_types.hpp"
#include "util/ascii_case.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"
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
};

const KindRules kImage{"image",
                       kImageAccept,
                       "png",
                       &normalize_image_extension,
                       nullptr,
                       "Failed to read file:// image source: ",
                       "Failed to read local image source: "};
const KindRules kVideo{"video",
                       kVideoAccept,
                       "mp4",
                       &normalize_video_extension,
                       &video_extension_for_content_type,
                       "Failed to read file:// video source: ",
                       "Failed to read local video source: "};
const KindRules kAudio{"audio",
                       kAudioAccept,
                       "wav",
                       &normalize_audio_extension,
                       &audio_extension_for_content_type,
                       "Failed to read file:// audio source: ",
                       "Failed to read local audio source: "};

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

MediaResult read_file_source(const std::string& path, std::string_view failure,
                             const KindRules& rules) {
  auto bytes = read_local_file(path);
  if (!bytes) return std::unexpected(std::string(failure) + bytes.error());
  return ResolvedMedia{std::move(*bytes), path_extension(path, rules)};
}

// Video and audio: one pass without references.
MediaResult resolve_plain_source(std::string_view source, const KindRules& rules,
                                 const std::optional<MediaHeaders>& headers,
                                 const std::optional<MediaNetworkRouteDto>& network,
                                 network::ClientCache& clients,
                                 const DownloadEnvironment& environment) {
  std::string_view text = utf8::trim_white_space(source);
  if (text.empty())
    return std::unexpected(rules.word == "video" ? std::string("Video source is empty")
                                                 : std::string("Audio source is empty"));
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
  if (text.starts_with("file://"))
    return read_file_source(file_url_to_path(text), rules.file_url_failure, rules);
  return read_file_source(std::string(text), rules.local_failure, rules);
}

}  // namespace

std::expected<std::string, std::string> read_local_file(const std::string& path) {
  auto os_error = [](int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
  };
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxLocalMediaBytes) {
    ::close(fd);
    return std::unexpected(
        fmt::format("the file has {} bytes, more than the {} bytes that can be "
                    "loaded",
                    info.st_size, kMaxLocalMediaBytes));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxLocalMediaBytes) {
      ::close(fd);
      return std::unexpected(
          fmt::format("the file grew past the {} bytes that can be loaded", kMaxLocalMediaBytes));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<DataUrl, std::string> decode_data_url(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos)
    return std::unexpected(std::string("Invalid data URL format"));
  std::string_view head = text.substr(0, comma);
  if (!head.starts_with("data:") || !head.ends_with(";base64") || head.size() < 12)
    return std::unexpected(std::string("Only base64 data URL is supported"));
  std::string_view mime = head.substr(5, head.size() - 5 - 7);
  auto bytes = base64::decode_explained(text.substr(comma + 1));
  if (!bytes) return std::unexpected("Failed to decode data URL: " + bytes.error());
  return DataUrl{std::move(*bytes), std::string(mime), mime_to_extension(mime)};
}

std::string file_url_to_path(std::string_view text) {
  while (text.size() >= 7 && ascii_lower(text.substr(0, 7)) == "file://") text.remove_prefix(7);
  std::string path = percent_decode(text);
  if (!utf8::is_valid(path)) path = std::string(text);
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

std::string normalize_local_path_input(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  text = utf8::trim_white_space(text);
  if (text.size() >= 7 && ascii_lower(text.substr(0, 7)) == "file://")
    return file_url_to_path(text);
  return std::string(text);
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
  std::string current(utf8::trim_white_space(source));
  int replacements = 0;
  for (;;) {
    if (current.starts_with("data:")) {
      auto decoded = decode_data_url(current);
      if (!decoded) return std::unexpected(decoded.error());
      return ResolvedMedia{std::move(decoded->bytes), std::move(decoded->extension)};
    }
    if (replacements < kMaxImageReferenceReplacements) {
      auto named = find_media_in_json(current);
      if (named && *named != current) {
        current = std::move(*named);
        ++replacements;
        continue;
      }
    }
    if (current.starts_with("http://") || current.starts_with("https://")) {
      DownloadRequest request{current, kImageAccept, "image", headers, network};
      auto fetched = download_remote_media(request, environment, clients);
      if (!fetched) return std::unexpected(fetched.error());
      std::optional<std::string> extension;
      if (fetched->content_type != "unknown") extension = mime_to_extension(fetched->content_type);
      if (replacements < kMaxImageReferenceReplacements && utf8::is_valid(fetched->bytes)) {
        if (auto named = find_media_in_json(fetched->bytes)) {
          current = std::move(*named);
          ++replacements;
          continue;
        }
      }
      if (!body_passes(fetched->content_type, fetched->bytes))
        return std::unexpected(refused_body(kImage, fetched->content_type, fetched->bytes.size()));
      if (!extension) extension = url_path_extension(current);
      return ResolvedMedia{std::move(fetched->bytes), extension.value_or("png")};
    }
    if (current.starts_with("file://"))
      return read_file_source(file_url_to_path(current), kImage.file_url_failure, kImage);
    return read_file_source(current, kImage.local_failure, kImage);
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

}  // namespace velmora::media
