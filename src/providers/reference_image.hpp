#pragma once
// Reading the reference images of a request that are not web URLs: data URLs and local files.
// Shared by the image clients that send reference images inline or upload them.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "providers/limits.hpp"

namespace velmora::providers {

// The payload of "data:<anything>;base64,<payload>" with a non-empty payload, as written.
std::optional<std::string_view> data_url_base64_payload(std::string_view text);

// The file a reference names: for "file://" texts every leading "file://" is removed and the rest
// percent-decoded (kept undecoded when that is not valid UTF-8), and "/C:/x" becomes "C:/x";
// any other text is the path itself.
std::string local_reference_path(std::string_view text);

// The whole file when it is a regular file of at most kMaxImageFileBytes; otherwise
// "failed to read path \"<path>\": <reason>". A FIFO, device or directory is never read from.
std::expected<std::string, std::string> read_reference_file(const std::string& path);

}  // namespace velmora::providers
