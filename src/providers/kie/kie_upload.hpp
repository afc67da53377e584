#pragma once
// Turning the reference images of a kie request into web URLs: http(s) references pass through,
// every other one is read locally and uploaded to the kie file-upload service.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_error.hpp"
#include "util/http_client.hpp"
#include "util/json_fwd.hpp"

namespace velmora::providers::kie {

inline constexpr std::string_view kUploadPath = "/api/file-stream-upload";
inline constexpr std::string_view kUploadFolder = "images/velmora";

// The references kie considers: 8 for "nano-banana-pro", 14 for any other model.
std::size_t kie_reference_limit(std::string_view normalized_model);

// One URL per considered reference, in their order, or the first failure. Uploads run one after
// the other; a failure leaves earlier uploads with the service.
AiResult<std::vector<std::string>> kie_upload_reference_image(
    const http::Client& client, std::string_view upload_base_url, const std::string& api_key,
    std::string_view normalized_model, const std::vector<std::string>& references);

// The bytes a local reference names: a base64 data URL, bare Base64 of more than 256 characters,
// a file URL or a path. The shell's own schemes are refused.
std::expected<std::string, std::string> read_local_image_source(std::string_view reference);

// The hosted file's URL in an upload reply: the first non-blank string at the known places.
std::optional<std::string> extract_upload_url(const Json& reply);

}  // namespace velmora::providers::kie
