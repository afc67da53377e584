#include "util/url_readers.hpp"

#include "util/ascii_case.hpp"
#include "util/path_limit.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view kFileScheme = "file://";

bool starts_with_file_scheme(std::string_view text, FileScheme scheme) {
  if (text.size() < kFileScheme.size()) return false;
  std::string_view head = text.substr(0, kFileScheme.size());
  return scheme == FileScheme::ExactCase ? head == kFileScheme : ascii_iequals(head, kFileScheme);
}

}  // namespace

std::expected<Base64DataUrl, DataUrlFault> read_data_url(std::string_view text,
                                                         const DataUrlRule& rule) {
  constexpr std::string_view kData = "data:", kBase64 = ";base64";
  using Marker = DataUrlRule::Marker;
  const bool prefixed = text.starts_with(kData);
  if (!prefixed && rule.prefix == DataUrlRule::Prefix::First)
    return std::unexpected(DataUrlFault::NotDataUrl);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::unexpected(DataUrlFault::NoComma);
  if (!prefixed) return std::unexpected(DataUrlFault::NotBase64);
  std::string_view header = text.substr(kData.size(), comma - kData.size());
  const std::string_view payload = text.substr(comma + 1);
  switch (rule.marker) {
    case Marker::Suffix:
    case Marker::RepeatedSuffix:
      if (!header.ends_with(kBase64)) return std::unexpected(DataUrlFault::NotBase64);
      do {
        header.remove_suffix(kBase64.size());
      } while (rule.marker == Marker::RepeatedSuffix && header.ends_with(kBase64));
      return Base64DataUrl{header, payload};
    case Marker::Segment: {
      bool marked = false;
      for (std::string_view rest = header;;) {
        const auto semicolon = rest.find(';');
        if (ascii_iequals(rest.substr(0, semicolon), "base64")) marked = true;
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
      }
      if (!marked) return std::unexpected(DataUrlFault::NotBase64);
      return Base64DataUrl{utf8::trim_white_space(header.substr(0, header.find(';'))), payload};
    }
    case Marker::Unread:
      break;
  }
  return Base64DataUrl{{}, payload};
}

std::string file_url_to_path(std::string_view text, FileScheme scheme) {
  while (starts_with_file_scheme(text, scheme)) text.remove_prefix(kFileScheme.size());
  std::string path = percent_decode(text);
  if (!utf8::is_valid(path)) path = std::string(text);
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

std::optional<PathTextFault> file_url_path_fault(std::string_view text, FileScheme scheme) {
  std::string_view rest = text;
  while (starts_with_file_scheme(rest, scheme)) rest.remove_prefix(kFileScheme.size());
  // At least a third of the characters, less the drive path's leading "/".
  if (rest.size() / 3 > kMaxPathBytes + 1) return PathTextFault::OverLong;
  // Only a NUL or its escape can give one; the decoded path may still keep the escape as written.
  if (rest.find('\0') == std::string_view::npos && rest.find("%00") == std::string_view::npos)
    return std::nullopt;
  if (file_url_to_path(text, scheme).find('\0') != std::string::npos) return PathTextFault::NulByte;
  return std::nullopt;
}

}  // namespace velmora
