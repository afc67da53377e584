/*
 * Maps MIME types and file extensions onto one another and tells text bodies from media. The
 * mapping functions first clean their input of parameters, blanks, leading dots and upper case;
 * all but normalize_image_extension then search a media list, and those without an optional result
 * fall back to a default such as png, mp4 or wav. body_text_snippet makes a short one-line text of
 * a body, and sniff_html_body and looks_like_plain_text can then judge that text. No state is kept
 * between calls.
 */
#include "commands/image/media/media_types.hpp"

#include "util/ascii_case.hpp"
#include "util/media_table.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

// The type before the first ";", trimmed (Unicode white space) and ASCII lower-cased.
std::string essence(std::string_view type) {
  // Without a ";" find gives npos and substr keeps the whole text, so "Image/PNG" and "image/png;
  // q=1" both end as "image/png".
  type = type.substr(0, type.find(';'));
  return ascii_lower(utf8::trim_white_space(type));
}

// Trimmed, leading dots removed, ASCII lower-cased.
std::string clean_extension(std::string_view extension) {
  // Blanks go before dots, since a leading blank would hide the dot from starts_with: " .PNG"
  // gives "png".
  extension = utf8::trim_white_space(extension);
  while (extension.starts_with('.')) extension.remove_prefix(1);
  return ascii_lower(extension);
}

// The extension of the list's row for the type (the essence of a content type).
std::optional<std::string> extension_for(MediaList list, std::string_view type,
                                         std::optional<MediaKind> kind = std::nullopt) {
  // Without a kind the lookup is not narrowed, so a caller that wants only videos or only audio
  // must pass one.
  const MediaRow* row = find_media_by_type(list, essence(type), LetterCase::AsWritten, kind);
  if (!row) return std::nullopt;
  return std::string(row->extension);
}

// The cleaned extension when it is one of the data URLs' known extensions of that kind.
std::optional<std::string> known_extension(std::string_view extension, MediaKind kind) {
  std::string ext = clean_extension(extension);
  if (!find_media_by_extension(MediaList::DataUrlMedia, ext, LetterCase::AsWritten, kind))
    return std::nullopt;
  return ext;
}

// The data URLs' type of a normalised extension, which always has a row; the fallback is the type
// of the normaliser's default.
std::string data_url_type(std::string_view extension, MediaKind kind, std::string_view fallback) {
  const MediaRow* row =
      find_media_by_extension(MediaList::DataUrlMedia, extension, LetterCase::AsWritten, kind);
  return std::string(row ? row->type : fallback);
}

bool is_whitespace_control(char32_t c) {
  return c == '\t' || c == '\n' || c == 0x0b || c == 0x0c || c == '\r' || c == 0x85;
}

// Tabs, line breaks and the like do not count, so an ordinary text of many short lines stays
// within the limit of looks_like_plain_text.
bool is_unprintable(char32_t c) {
  return utf8::is_control(c) && !is_whitespace_control(c);
}

}  // namespace

std::string mime_to_extension(std::string_view mime) {
  return extension_for(MediaList::StoredMedia, mime).value_or("png");
}

// Gives nothing for an unlisted type and for one listed only under another kind; the caller has to
// choose its own default.
std::optional<std::string> video_extension_for_content_type(std::string_view content_type) {
  return extension_for(MediaList::DownloadedMedia, content_type, MediaKind::Video);
}

std::optional<std::string> audio_extension_for_content_type(std::string_view content_type) {
  return extension_for(MediaList::DownloadedMedia, content_type, MediaKind::Audio);
}

// Checks no list: an unknown extension comes back cleaned, so ".TIFF" gives "tiff".
std::string normalize_image_extension(std::string_view extension) {
  std::string ext = clean_extension(extension);
  if (ext.empty()) return "png";
  if (ext == "jpeg") return "jpg";
  return ext;
}

std::string normalize_video_extension(std::string_view extension) {
  return known_extension(extension, MediaKind::Video).value_or("mp4");
}

std::string normalize_audio_extension(std::string_view extension) {
  // The list is asked first, so the special case below sees only extensions that it does not hold
  // as audio.
  if (auto known = known_extension(extension, MediaKind::Audio)) return *known;
  std::string ext = clean_extension(extension);
  if (ext == "mpeg") return "mp3";
  return "wav";  // "wave" and "x-wav" as much as anything else
}

std::string video_mime_for_extension(std::string_view extension) {
  return data_url_type(normalize_video_extension(extension), MediaKind::Video, "video/mp4");
}

std::string audio_mime_for_extension(std::string_view extension) {
  return data_url_type(normalize_audio_extension(extension), MediaKind::Audio, "audio/wav");
}

bool is_text_content_type(std::string_view content_type) {
  std::string type = essence(content_type);
  // A missing type is no evidence of text; callers then have to judge the body itself.
  if (type.empty()) return false;
  return type == "application/json" || type == "application/problem+json" ||
         type.ends_with("+json") || type == "text/html" || type == "application/xhtml+xml" ||
         type.starts_with("text/");
}

// The result is a view into the caller's text and lives no longer than that. A byte-order mark
// that follows white space is not skipped by the first loop, which has ended by then.
std::string_view skip_bom_and_white_space(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // next runs ahead of pos, which follows only when the character is white space, so the first
    // other character stays in the result.
    if (!utf8::is_white_space(utf8::next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// Sixteen bytes are enough because the longest prefix, "<!doctype html", has 14.
bool sniff_html_body(std::string_view text) {
  // The shortest prefix has 5 characters, so shorter texts never match.
  std::string head = ascii_lower(skip_bom_and_white_space(text).substr(0, 16));
  return starts_with_any(head, {"<!doctype html", "<html", "<head", "<body"});
}

bool looks_like_plain_text(std::string_view text) {
  text = skip_bom_and_white_space(text);
  if (text.empty()) return false;
  std::size_t looked = 0, unprintable = 0, pos = 0;
  // The limit counts characters, not bytes. Shorter texts are judged by the same fixed allowance:
  // 4 unprintable characters pass, 5 do not.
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
    // Steps back over at most three continuation bytes (10xxxxxx), the most that a UTF-8 character
    // can have after its first byte.
    while (lead > 0 && head.size() - lead < 3 &&
           (static_cast<unsigned char>(head[lead - 1]) & 0xc0) == 0x80)
      --lead;
    // A body that fits the window was not cut, so its invalid bytes are its own.
    if (lead == 0 || bytes.size() <= head.size()) return std::nullopt;
    --lead;
    auto first = static_cast<unsigned char>(head[lead]);
    std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    // The cut explains the failure only if the character reaches past the window, all before it is
    // valid and its full bytes are valid. With a 3-byte character at 4094, two bytes lie inside:
    // lead becomes 4094, 4094 + 3 exceeds 4096, and the window shrinks to 4094 bytes.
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
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing white space vanish: " a \n b " gives "a b".
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += ' ';
    pending_blank = false;
    joined.append(head.substr(start, pos - start));
  }
  // The dots come on top of max_chars, so a cut snippet has up to max_chars + 3 characters.
  if (utf8::count_code_points(joined) > max_chars) {
    joined = std::string(utf8::take_code_points(joined, max_chars)) + "...";
  }
  return joined;
}

}  // namespace velmora::media
