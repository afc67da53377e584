/*
 * Handles reference images that are data URLs or local files: one function extracts the base64
 * payload, one turns a reference into a path, and one reads that path. The read failures all go
 * through read_failure, so they share one wording and differ only in the reason.
 */
#include "providers/reference_image.hpp"

#include <cstring>

#include <fmt/format.h>

#include "util/named_file.hpp"
#include "util/url_readers.hpp"

namespace velmora::providers {
namespace {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::unexpected<std::string> read_failure(const std::string& path, std::string_view reason) {
  return std::unexpected(fmt::format("failed to read path \"{}\": {}", path, reason));
}

}  // namespace

std::optional<std::string_view> data_url_base64_payload(std::string_view text) {
  constexpr DataUrlRule kRule{.prefix = DataUrlRule::Prefix::First,
                              .marker = DataUrlRule::Marker::Suffix};
  auto url = read_data_url(text, kRule);
  if (!url || url->payload.empty()) return std::nullopt;
  return url->payload;
}

std::string local_reference_path(std::string_view text) {
  if (!text.starts_with("file://")) return std::string(text);
  return file_url_to_path(text, FileScheme::ExactCase);
}

std::expected<std::string, std::string> read_reference_file(const std::string& path) {
  // The size limit goes into the read itself, so an oversized file comes back as TooLarge instead
  // of as contents.
  auto bytes = read_named_file(path, kMaxImageFileBytes);
  if (bytes) return std::move(*bytes);
  const NamedFileError& error = bytes.error();
  switch (error.kind) {
    case NamedFileError::Kind::System:
      return read_failure(path, os_error_text(error.error_number));
    case NamedFileError::Kind::TooLarge:
      return read_failure(
          path, fmt::format("larger than the limit of {} bytes", kMaxImageFileBytes));
    // These two kinds have no number to add, so the reader's own message serves as the reason.
    case NamedFileError::Kind::NotRegular:
    case NamedFileError::Kind::NulInName:
      break;
  }
  return read_failure(path, error.message);
}

}  // namespace velmora::providers
