#include "commands/image/media/media_types.hpp"

#include <array>
#include <utility>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The type before the first ";", trimmed (Unicode white space) and ASCII lower-cased.
std::string essence(std::string_view type) {
  type = type.substr(0, type.find(';'));
  return ascii_lower(utf8::trim_white_space(type));
}

template <std::size_t N>
std::optional<std::string> look_up(const std::array<Row, N>& table, std::string_view key) {
  for (const auto& [from, to] : table)
    if (from == key) return std::string(to);
  return std::nullopt;
}

// Trimmed, leading dots removed, ASCII lower-cased.
std::string clean_extension(std::string_view extension) {
  extension = utf8::trim_white_space(extension);
  while (extension.starts_with('.')) extension.remove_prefix(1);
  return ascii_lower(extension);
}

constexpr std::array<Row, 27> kMimeExtensions{{
    {"image/png", "png"},       {"image/jpeg", "jpg"},       {"image/jpg", "jpg"},
    {"image/gif", "gif"},       {"image/bmp", "bmp"},        {"image/webp", "webp"},
    {"image/avif", "avif"},     {"video/mp4", "mp4"},        {"video/webm", "webm"},
    {"video/mpeg", "mpg"},      {"video/x-m4v", "m4v"},      {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"}, {"video/x-matroska", "mkv"}, {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},       {"audio/wav", "wav"},        {"audio/wave", "wav"},
    {"audio/x-wav", "wav"},     {"audio/mp4", "m4a"},        {"audio/x-m4a", "m4a"},
    {"audio/aac", "aac"},       {"audio/ogg", "ogg"},        {"audio/opus", "opus"},
    {"audio/flac", "flac"},     {"audio/x-flac", "flac"},    {"audio/webm", "webm"},
}};

constexpr std::array<Row, 9> kVideoContentTypes{{
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/mpeg", "mpg"},
    {"video/3gpp", "3gp"},
    {"video/3gpp2", "3gpp"},
    {"video/x-m4v", "m4v"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"video/x-matroska", "mkv"},
}};

constexpr std::array<Row, 13> kAudioContentTypes{{
    {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},
    {"audio/wav", "wav"},
    {"audio/wave", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/mp4", "m4a"},
    {"audio/x-m4a", "m4a"},
    {"audio/aac", "aac"},
    {"audio/ogg", "ogg"},
    {"audio/opus", "opus"},
    {"audio/flac", "flac"},
    {"audio/x-flac", "flac"},
    {"audio/webm", "webm"},
}};

constexpr std::array<std::string_view, 10> kVideoExtensions{"mp4", "mov", "m4v",  "avi",  "mkv",
                                                            "mpg", "3gp", "webm", "mpeg", "3gpp"};
constexpr std::array<std::string_view, 8> kAudioExtensions{"mp3", "wav",  "m4a",  "aac",
                                                           "ogg", "opus", "flac", "webm"};

constexpr std::array<Row, 9> kVideoMimes{{
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp"},
    {"webm", "video/webm"},
    {"m4v", "video/mp4"},
}};

constexpr std::array<Row, 8> kAudioMimes{{
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/opus"},
    {"flac", "audio/flac"},
    {"webm", "audio/webm"},
}};

bool is_whitespace_control(char32_t c) {
  return c == '\t' || c == '\n' || c == 0x0b || c == 0x0c || c == '\r' || c == 0x85;
}

bool is_unprintable(char32_t c) {
  return utf8::is_control(c) && !is_whitespace_control(c);
}

}  // namespace

std::string mime_to_extension(std::string_view mime) {
  return look_up(kMimeExtensions, essence(mime)).value_or("png");
}

std::optional<std::string> video_extension_for_content_type(std::string_view content_type) {
  return look_up(kVideoContentTypes, essence(content_type));
}

std::optional<std::string> audio_extension_for_content_type(std::string_view content_type) {
  return look_up(kAudioContentTypes, essence(content_type));
}

std::string normalize_image_extension(std::string_view extension) {
  std::string ext = clean_extension(extension);
  if (ext.empty()) return "png";
  if (ext == "jpeg") return "jpg";
  return ext;
}

std::string normalize_video_extension(std::string_view extension) {
  std::string ext = clean_extension(extension);
  for (auto known : kVideoExtensions)
    if (ext == known) return ext;
  return "mp4";
}

std::string normalize_audio_extension(std::string_view extension) {
  std::string ext = clean_extension(extension);
  for (auto known : kAudioExtensions)
    if (ext == known) return ext;
  if (ext == "mpeg") return "mp3";
  if (ext == "wave" || ext == "x-wav") return "wav";
  return "wav";
}

std::string video_mime_for_extension(std::string_view extension) {
  return look_up(kVideoMimes, normalize_video_extension(extension)).value_or("video/mp4");
}

std::string audio_mime_for_extension(std::string_view extension) {
  return look_up(kAudioMimes, normalize_audio_extension(extension)).value_or("audio/wav");
}

bool is_text_content_type(std::string_view content_type) {
  std::string type = essence(content_type);
  if (type.empty()) return false;
  return type == "application/json" || type == "application/problem+json" ||
         type.ends_with("+json") || type == "text/html" || type == "application/xhtml+xml" ||
         type.starts_with("text/");
}

std::string_view skip_bom_and_white_space(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!utf8::is_white_space(utf8::next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

bool sniff_html_body(std::string_view text) {
  // The shortest prefix has 5 characters, so shorter texts never match.
  std::string head = ascii_lower(skip_bom_and_white_space(text).substr(0, 16));
  return starts_with_any(head, {"<!doctype html", "<html", "<head", "<body"});
}

bool looks_like_plain_text(std::string_view text) {
  text = skip_bom_and_white_space(text);
  if (text.empty()) return false;
  std::size_t looked = 0, unprintable = 0, pos = 0;
  while (pos < text.size() && looked < kPlainTextScanChars) {
    if (is_unprintable(utf8::next_code_point(text, pos))) ++unprintable;
    ++looked;
  }
  return unprintable <= kMaxPlainTextUnprintable;
}

std::optional<std::string> body_text_snippet(std::string_view bytes, std::size_t max_chars) {
  std::string_view head = bytes.substr(0, kSnippetScanBytes);
  if (!utf8::is_valid(head)) {
    // A character that the window cuts in two is not a fault of the body: end the window before it.
    std::size_t lead = head.size();
    while (lead > 0 && head.size() - lead < 3 &&
           (static_cast<unsigned char>(head[lead - 1]) & 0xc0) == 0x80)
      --lead;
    if (lead == 0 || bytes.size() <= head.size()) return std::nullopt;
    --lead;
    auto first = static_cast<unsigned char>(head[lead]);
    std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    if (lead + length <= head.size() || !utf8::is_valid(head.substr(0, lead)) ||
        !utf8::is_valid(bytes.substr(lead, length)))
      return std::nullopt;
    head = head.substr(0, lead);
  }
  std::string joined;
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < head.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next_code_point(head, pos);
    if (utf8::is_white_space(c)) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += ' ';
    pending_blank = false;
    joined.append(head.substr(start, pos - start));
  }
  if (utf8::count_code_points(joined) > max_chars) {
    joined = std::string(utf8::take_code_points(joined, max_chars)) + "...";
  }
  return joined;
}

}  // namespace velmora::media
