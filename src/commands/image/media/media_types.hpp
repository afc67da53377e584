#pragma once
// The shared rules of the media commands: MIME types, response content types and file extensions
// of images, videos and audio mapped onto one another, and the checks that judge a fetched body.
// All are pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::media {

// The body checks look at no more than this many bytes of a body.
inline constexpr std::size_t kSnippetScanBytes = 4096;
// looks_like_plain_text looks at no more than this many characters.
inline constexpr std::size_t kPlainTextScanChars = 240;
// looks_like_plain_text allows this many unprintable characters.
inline constexpr std::size_t kMaxPlainTextUnprintable = 4;
// The snippet length that the resolvers and the download's content check use.
inline constexpr std::size_t kBodySnippetChars = 120;

// The type before the first ";", trimmed and lower-cased; unlisted types and "" give "png".
std::string mime_to_extension(std::string_view mime);
std::optional<std::string> video_extension_for_content_type(std::string_view content_type);
std::optional<std::string> audio_extension_for_content_type(std::string_view content_type);

std::string normalize_image_extension(std::string_view extension);
std::string normalize_video_extension(std::string_view extension);
std::string normalize_audio_extension(std::string_view extension);

std::string video_mime_for_extension(std::string_view extension);
std::string audio_mime_for_extension(std::string_view extension);

// JSON, "+json", HTML, XHTML and every "text/" type.
bool is_text_content_type(std::string_view content_type);
// A text that begins (after byte-order marks and blanks) like an HTML document.
bool sniff_html_body(std::string_view text);
// A text whose first 240 characters hold at most 4 unprintable ones.
bool looks_like_plain_text(std::string_view text);
// The first 4096 bytes as text with every run of white space made one blank, cut to
// `max_chars` characters followed by "..."; nothing when those bytes are not valid UTF-8.
std::optional<std::string> body_text_snippet(std::string_view bytes, std::size_t max_chars);

// Skips leading U+FEFF characters, then leading white space.
std::string_view skip_bom_and_white_space(std::string_view text);

}  // namespace velmora::media
