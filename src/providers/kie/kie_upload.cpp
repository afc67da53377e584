/*
 * Gives kie a web URL for each reference image it considers. A reference that is already an
 * http(s) URL is copied; any other is resolved to bytes by read_local_image_source, posted as a
 * multipart form by upload_one, and replaced by the hosted URL found in the reply. The references
 * are handled one at a time in input order, so the results line up with them. The first failure
 * ends the run and no partial list is returned.
 */
#include "providers/kie/kie_upload.hpp"
#include "util/json.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "providers/client_common.hpp"
#include "providers/reference_image.hpp"
#include "util/base64.hpp"
#include "util/json_pointer.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora::providers::kie {
namespace {

// The desktop shell serves its own pages and local files under these schemes; such texts name
// nothing that could be read here.
constexpr std::string_view kShellSchemePrefixes[] = {"asset://", "app://"};

// Tried from first to last, so the order is a priority: for {"data":{"url":"u1"},"url":"u2"} the
// result is "u1". "/data" comes last for replies in which data is itself the URL string; when data
// is an object, that entry finds no string.
constexpr std::string_view kUploadUrlPointers[] = {
    "/data/downloadUrl",  "/data/fileUrl", "/data/file_url", "/data/url",
    "/data/download_url", "/fileUrl",      "/file_url",      "/url",
    "/downloadUrl",       "/download_url", "/data",
};

// The what text is put before the decoder's reason, so the message tells whether a data URL or
// bare Base64 was refused.
std::expected<std::string, std::string> decode_base64(std::string_view payload,
                                                      std::string_view what) {
  if (auto bytes = base64::decode(payload)) return std::move(*bytes);
  // Only a refused text is read again, a character at a time, to say why.
  auto explained = base64::decode_explained(payload);
  if (explained) return std::move(*explained);
  return std::unexpected(fmt::format("{}: {}", what, explained.error()));
}

// The upload is rejected when success is false or code is an integer above 399.
bool upload_rejected(const Json& reply) {
  // A reply that is not an object is not called rejected here; it goes on to the URL lookup in
  // upload_one and fails there.
  if (!reply.is_object()) return false;
  if (auto it = reply.find("success"); it != reply.end() && it->is_boolean() && !it->get<bool>())
    return true;
  if (auto it = reply.find("code"); it != reply.end()) {
    // Unsigned numbers are tested first and read in their own type, so a huge value cannot turn
    // negative and slip under the bound. 399 passes and 400 is rejected; a code written as a
    // string is ignored.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 399;
    if (it->is_number_integer()) return it->get<std::int64_t>() > 399;
  }
  return false;
}

std::string rejection_message(const Json& reply) {
  if (reply.is_object())
    if (auto it = reply.find("msg"); it != reply.end() && it->is_string())
      return it->get<std::string>();
  return "unknown upload error";
}

AiResult<std::string> upload_one(const http::Client& client, std::string_view upload_base_url,
                                 const std::string& api_key, std::size_t position,
                                 std::string bytes) {
  // The position makes the name readable and the UUID keeps names distinct across requests. The
  // same name goes out twice, as the file part's name and as the fileName field.
  std::string file_name = fmt::format("ref-{}-{}.png", position, new_uuid_v4());
  auto form = http::encode_multipart({
      {"file", file_name, std::nullopt, std::move(bytes)},
      {"uploadPath", std::nullopt, std::nullopt, std::string(kUploadFolder)},
      {"fileName", std::nullopt, std::nullopt, file_name},
  });
  auto request =
      http::Request::post(fmt::format("{}{}", upload_base_url, kUploadPath), std::move(form.body));
  // The content type carries the boundary the body was encoded with, so both have to come from the
  // same form.
  request.header("Authorization", "Bearer " + api_key)
      .header("Content-Type", std::move(form.content_type));

  auto text = send_for_text(client, request, "KIE file upload failed");
  if (!text) return std::unexpected(text.error());

  auto reply = parse_reply_json(*text);
  if (!reply)
    return std::unexpected(AiError::provider(
        fmt::format("KIE file upload invalid JSON response: {}; raw={}", reply.error(), *text)));
  // Checked before the URL lookup, so a refused upload reports the service's own msg and not a
  // missing URL.
  if (upload_rejected(*reply))
    return std::unexpected(
        AiError::provider(fmt::format("KIE file upload rejected: {}", rejection_message(*reply))));

  auto url = extract_upload_url(*reply);
  if (!url)
    return std::unexpected(AiError::provider(
        fmt::format("KIE file upload missing fileUrl, raw response: {}", compact_json(*reply))));
  if (!is_http_url(*url))
    return std::unexpected(AiError::provider(fmt::format(
        "KIE upload returned non-http URL: {}, raw response: {}", *url, compact_json(*reply))));
  return std::move(*url);
}

}  // namespace

std::size_t kie_reference_limit(std::string_view normalized_model) {
  return normalized_model == "nano-banana-pro" ? 8 : 14;
}

AiResult<std::vector<std::string>> kie_upload_reference_image(
    const http::Client& client, std::string_view upload_base_url, const std::string& api_key,
    std::string_view normalized_model, const std::vector<std::string>& references) {
  // References past the limit are dropped without an error and are neither read nor uploaded. Ten
  // references give 8 URLs for nano-banana-pro and 10 for another model.
  std::size_t count = std::min(references.size(), kie_reference_limit(normalized_model));
  std::vector<std::string> urls;
  urls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& reference = references[i];
    if (is_http_url(reference)) {
      urls.push_back(reference);
      continue;
    }
    auto bytes = read_local_image_source(reference);
    if (!bytes)
      return std::unexpected(AiError::invalid_request(
          fmt::format("Failed to read reference image for KIE upload: {}; source={}", bytes.error(),
                      reference)));
    // Positions in file names count from 1, so the first reference is uploaded as "ref-1-...".
    auto url = upload_one(client, upload_base_url, api_key, i + 1, std::move(*bytes));
    if (!url) return std::unexpected(url.error());
    urls.push_back(std::move(*url));
  }
  return urls;
}

// The order of the tests decides how a text is read: data URL, bare Base64, shell scheme, then
// path. Once a text is taken for Base64, a decoding failure is final and it is not tried as a
// path.
std::expected<std::string, std::string> read_local_image_source(std::string_view reference) {
  std::string_view text = utf8::trim_white_space(reference);
  if (text.empty()) return std::unexpected("source is empty");

  if (auto payload = data_url_base64_payload(text))
    return decode_base64(*payload, "invalid data-url base64 payload");
  if (looks_like_bare_base64(text)) return decode_base64(text, "invalid base64 payload");

  // Refused before the path lookup, so the caller gets a message about the scheme and not a failed
  // file read.
  for (std::string_view prefix : kShellSchemePrefixes)
    if (text.starts_with(prefix))
      return std::unexpected(fmt::format("unsupported local protocol source: {}", text));

  return read_reference_file(local_reference_path(text));
}

std::optional<std::string> extract_upload_url(const Json& reply) {
  for (std::string_view pointer : kUploadUrlPointers)
    if (const std::string* url = find_non_blank_string(reply, pointer)) return *url;
  return std::nullopt;
}

}  // namespace velmora::providers::kie
