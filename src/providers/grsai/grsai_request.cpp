/*
 * Prepares what a grsai draw sends: the model name and a JSON body whose references are web URLs
 * or Base64 text. The model is settled by grsai_model_variant and then passed to grsai_draw_body,
 * which uses it as given.
 */
#include "providers/grsai/grsai_request.hpp"
#include "util/json.hpp"

#include "providers/client_common.hpp"
#include "providers/provider.hpp"
#include "providers/reference_image.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace velmora::providers::grsai {
namespace {

constexpr std::string_view kBareModels[] = {
    "nano-banana-2",      "nano-banana-pro",     "nano-banana-pro-vt",
    "nano-banana-pro-cl", "nano-banana-pro-vip", "nano-banana-pro-4k-vip",
};

// The hyphen matters: "nano-banana-pro-vt" passes, "nano-banana-prox" does not. Suffixes are not
// checked against the list above.
bool is_pro_form(std::string_view name) {
  return name == "nano-banana-pro" || name.starts_with("nano-banana-pro-");
}

}  // namespace

bool grsai_supports_model(std::string_view model) {
  // Any name after the prefix is accepted; grsai_model_variant later maps unknown ones to
  // "nano-banana-pro".
  if (model.starts_with("grsai/")) return true;
  for (std::string_view bare : kBareModels)
    if (model == bare) return true;
  return false;
}

std::string grsai_model_variant(const GenerateRequestDto& request) {
  std::string_view name = normalize_model_id(request.model);
  if (name == "nano-banana-2") return "nano-banana-2";
  if (!is_pro_form(name)) return "nano-banana-pro";
  const Json* chosen = extra_param(request.extra_params, "grsai_pro_model");
  if (chosen == nullptr || !chosen->is_string()) return std::string(name);
  std::string_view value = utf8::trim_white_space(chosen->get_ref<const std::string&>());
  // An unsuitable option falls back to the plain pro model, not to the requested name:
  // "nano-banana-pro-vt" with option "x" gives "nano-banana-pro".
  return is_pro_form(value) ? std::string(value) : "nano-banana-pro";
}

std::optional<std::string> encode_grsai_reference_image(std::string_view reference) {
  std::string_view text = utf8::trim_white_space(reference);
  if (text.empty()) return std::nullopt;
  if (is_http_url(text)) return std::string(text);
  if (auto payload = data_url_base64_payload(text)) return std::string(*payload);
  // Tested before the file read, so that long encoded text is not taken for a path.
  if (looks_like_bare_base64(text)) return std::string(text);
  auto bytes = read_reference_file(local_reference_path(text));
  if (!bytes) return std::nullopt;
  return base64::encode(*bytes);
}

std::vector<std::string> encode_grsai_reference_images(const std::vector<std::string>& references) {
  std::vector<std::string> encoded;
  for (const auto& reference : references)
    if (auto text = encode_grsai_reference_image(reference)) encoded.push_back(std::move(*text));
  return encoded;
}

AiResult<Json> grsai_draw_body(std::string_view model, const GenerateRequestDto& request) {
  std::vector<std::string> urls;
  if (request.reference_images) {
    urls = encode_grsai_reference_images(*request.reference_images);
    // Unreadable references are dropped silently as long as one remains: of three with one
    // unreadable, two are sent. Only losing all of them is an error.
    if (urls.empty() && !request.reference_images->empty())
      return std::unexpected(AiError::invalid_request(
          "Reference images are present but none could be encoded for GRSAI"));
  }
  Json body = Json::object();
  body["model"] = std::string(model);
  body["prompt"] = request.prompt;
  body["aspectRatio"] = request.aspect_ratio;
  body["imageSize"] = request.size;
  if (!urls.empty()) body["urls"] = std::move(urls);
  body["webHook"] = "-1";
  body["shutProgress"] = true;
  return body;
}

}  // namespace velmora::providers::grsai
