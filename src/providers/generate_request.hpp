#pragma once
// One image-generation request as the interface sends it (snake_case keys), handed unchanged to
// the image-service client.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

namespace velmora::providers {

struct GenerateRequestDto {
  std::string prompt;
  std::string model;  // "<provider id>/<model>", or a bare model id
  std::string size;
  std::string aspect_ratio;
  std::optional<std::vector<std::string>> reference_images;  // media sources
  std::optional<std::map<std::string, Json>> extra_params;   // provider-specific options

  // From an object, or from an array of exactly six values in the member order above.
  static std::expected<GenerateRequestDto, std::string> read(const Json& value);
};

}  // namespace velmora::providers
