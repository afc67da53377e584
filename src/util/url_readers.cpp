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

std::expected<Base64DataUrl, DataUrlFault> split_base64_data_url(std::string_view text) {
  constexpr std::string_view kData = "data:", kBase64 = ";base64";
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::unexpected(DataUrlFault::NoComma);
  std::string_view head = text.substr(0, comma);
  if (!head.starts_with(kData) || !head.ends_with(kBase64))
    return std::unexpected(DataUrlFault::NotBase64);
  return Base64DataUrl{head.substr(kData.size(), head.size() - kData.size() - kBase64.size()),
                       text.substr(comma + 1)};
}

std::string file_url_to_path(std::string_view text, FileScheme scheme) {
  while (starts_with_file_scheme(text, scheme)) text.remove_prefix(kFileScheme.size());
  std::string path = percent_decode(text);
  if (!utf8::is_valid(path)) path = std::string(text);
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

bool file_url_path_is_over_long(std::string_view text, FileScheme scheme) {
  while (starts_with_file_scheme(text, scheme)) text.remove_prefix(kFileScheme.size());
  // At least a third of the characters, less the drive path's leading "/".
  return text.size() / 3 > kMaxPathBytes + 1;
}

}  // namespace velmora
