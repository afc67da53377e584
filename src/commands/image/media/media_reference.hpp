#pragma once
// Finding the image that a service reply names: a data URL, a web URL under a media-like key or
// with an image file ending, or bare Base64 under a media-like key. Nothing is fetched or decoded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/image/media/limits.hpp"
#include "util/json.hpp"

namespace velmora::media {

// Bare Base64 must be longer than this many bytes once white space is removed.
inline constexpr std::size_t kMinBareBase64Bytes = 300;

// The media reference that a text names (a whole-text URL or data URL, bare Base64 as a PNG data
// URL, or the first reference inside a JSON text), or nothing.
std::optional<std::string> find_media_in_json(std::string_view text);

std::optional<std::string> media_reference_in_value(std::string_view value,
                                                    std::string_view key_path);
std::optional<std::string> walk_json_for_media_reference(const Json& value,
                                                         const std::string& key_path, int depth);
bool is_media_key_path(std::string_view key_path);
bool is_bare_base64_text(std::string_view text);

}  // namespace velmora::media
