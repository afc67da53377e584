#pragma once
// The two kinds of URL that name bytes without the network: Base64 data URLs and file URLs. Both
// are read as written, without a URL parser's normalisation; each caller words a refusal itself.
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// The parts of "data:<mime>;base64,<payload>" as written (nothing decoded, the payload may be
// empty); views into the text.
struct Base64DataUrl {
  std::string_view mime;
  std::string_view payload;
};
enum class DataUrlFault {
  NoComma,    // the text has no ","
  NotBase64,  // the part before the first "," does not start "data:" and end ";base64"
};
// Both prefixes are compared with letter case.
std::expected<Base64DataUrl, DataUrlFault> split_base64_data_url(std::string_view text);

enum class FileScheme {
  ExactCase,  // only "file://" is removed
  AnyCase,    // "FILE://", "File://", ... as well
};
// The path a file URL names: every leading "file://" removed (compared as `scheme` says), the
// rest percent-decoded (kept undecoded when the decoded bytes are not valid UTF-8), and the
// leading "/" of a drive path ("/C:/x") dropped.
std::string file_url_to_path(std::string_view text, FileScheme scheme);
// True when the path that file_url_to_path gives for `text` is too long for the system
// (is_over_long_path), judged from the text's length alone, so before anything is decoded: an
// escape gives one byte for three characters. A text whose path may be shorter is not judged.
bool file_url_path_is_over_long(std::string_view text, FileScheme scheme);

}  // namespace velmora
