#pragma once
// Decoding text in the character encodings of the web, found by their labels ("utf-8", "gbk",
// "latin1", "shift_jis", ...), with U+FFFD for every malformed sequence. The result is UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::text_encoding {

// The encoding's name for a label: surrounding ASCII white space is ignored and letters match in
// any case ("  GBK " gives "GBK", "latin1" gives "windows-1252"). Nothing for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes bytes in an encoding named by encoding_for_label (an unknown name decodes as UTF-8).
std::string decode(std::string_view bytes, std::string_view encoding);

// A byte-order mark at the start selects UTF-8, UTF-16LE or UTF-16BE and is dropped; otherwise
// the bytes are decoded in `encoding`.
std::string decode_with_bom_sniffing(std::string_view bytes, std::string_view encoding);

}  // namespace velmora::text_encoding
