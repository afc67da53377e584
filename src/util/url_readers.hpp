#pragma once
// The two kinds of URL that name bytes without the network: Base64 data URLs and file URLs. Both
// are read as written, without a URL parser's normalisation; each caller words a refusal itself.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/path_limit.hpp"

namespace velmora {

// The parts of "data:<header>,<payload>" as written (nothing decoded, the payload may be empty);
// views into the text.
struct Base64DataUrl {
  std::string_view mime;
  std::string_view payload;
};
enum class DataUrlFault {
  NotDataUrl,  // the text does not start "data:" (with letter case)
  NoComma,     // the text has no ","
  NotBase64,   // the header (between "data:" and the first ",") does not mark Base64
};
// How one reader of data URLs checks the text; each caller names the rule its input asks for.
struct DataUrlRule {
  enum class Prefix {
    First,       // a text without "data:" is NotDataUrl, before anything else is looked at
    WithMarker,  // it is NotBase64, once a comma is found: "data:" and the marker are one check
  } prefix = Prefix::First;
  enum class Marker {
    Suffix,          // the header ends ";base64" (with letter case); the media type precedes it
    RepeatedSuffix,  // the same, and every repeated trailing ";base64" leaves the media type
    Segment,         // a ";"-separated segment of the header is "base64" in any ASCII letter case;
                     // the media type is the header's first segment, trimmed of white space
    Unread,          // the header is not looked at; the media type is empty
  } marker = Marker::Suffix;
};
// The payload is everything after the first ",".
std::expected<Base64DataUrl, DataUrlFault> read_data_url(std::string_view text,
                                                         const DataUrlRule& rule);

enum class FileScheme {
  ExactCase,  // only "file://" is removed
  AnyCase,    // "FILE://", "File://", ... as well
};
// The path a file URL names: every leading "file://" removed (compared as `scheme` says), the
// rest percent-decoded (kept undecoded when the decoded bytes are not valid UTF-8), and the
// leading "/" of a drive path ("/C:/x") dropped.
std::string file_url_to_path(std::string_view text, FileScheme scheme);
// Why the path that file_url_to_path gives for `text` cannot be handed to the system
// (path_text_fault), or nothing. Too long is judged from the text's length alone, so before
// anything is decoded: an escape gives one byte for three characters, and a text whose path may
// be shorter is left to the system. A NUL byte is looked for in the decoded path, where an escape
// "%00" gives one.
std::optional<PathTextFault> file_url_path_fault(std::string_view text, FileScheme scheme);

}  // namespace velmora
