/*
 * Draws an image in one blocking exchange, without tasks or polling. generate takes the key, finds
 * the adapter that answers to the model id, lets it build the URL and body, posts them and returns
 * the first image URL of the reply. Whatever depends on the model stays in the adapters, while the
 * key, the sending and the reply are handled here. supports_model and generate both go through
 * find_model, so they agree on which ids are served.
 */
#include "providers/ppio/ppio_provider.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "util/record_table.hpp"

namespace velmora::providers::ppio {
namespace {

constexpr std::string_view kProviderLog = "velmora_lib::ai::providers::ppio";

// The reply of both endpoints; only image_urls is read.
struct ImageResponse {
  std::vector<std::string> image_urls;

  static std::expected<ImageResponse, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "ImageResponse",
        record::required("image_urls", &ImageResponse::image_urls),
    };
    return kRecord.read(value);
  }
};

}  // namespace

PpioProvider::PpioProvider(std::string base_url, http::ClientOptions http_options,
                           std::vector<std::unique_ptr<PpioModel>> models)
    : base_url_(std::move(base_url)), models_(std::move(models)), http_(std::move(http_options)) {}

// The first adapter that accepts the id wins, so order matters if two share an alias. The pointer
// belongs to models_ and must not be kept longer than the provider.
const PpioModel* PpioProvider::find_model(std::string_view model) const {
  for (const auto& adapter : models_)
    if (adapter->supports(model)) return adapter.get();
  return nullptr;
}

bool PpioProvider::supports_model(std::string_view model) const {
  return find_model(model) != nullptr;
}

std::vector<std::string> PpioProvider::list_models() const {
  std::vector<std::string> ids;
  for (const auto& adapter : models_) ids.push_back(adapter->canonical_id());
  // unique removes only neighbouring duplicates, so the list has to be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

AiResult<void> PpioProvider::set_api_key(std::string key) const {
  api_key_->set(std::move(key));
  return {};
}

AiResult<std::string> PpioProvider::generate(GenerateRequestDto request) const {
  // The key is copied and its lock released at once, so set_api_key never waits on a request.
  auto key = api_key_->get();
  if (!key) return std::unexpected(AiError::api_key_not_set());

  const PpioModel* model = find_model(request.model);
  if (model == nullptr) return std::unexpected(AiError::model_not_supported(request.model));

  // Built before anything is sent, so a request with unusable references fails without reaching
  // the service.
  auto built = model->build_request(request, base_url_);
  if (!built) return std::unexpected(built.error());

  log::info(kProviderLog, "[PPIO Request] {}", built->summary);
  log::info(kProviderLog, "[PPIO API] URL: {}", built->endpoint);

  auto http_request = http::Request::post(built->endpoint, dump_json(built->body));
  http_request.header("Authorization", "Bearer " + *key).header("Content-Type", "application/json");
  auto response = http_.send(http_request);
  if (!response) return std::unexpected(AiError::network(response.error()));

  // Tested before decoding, because an error body need not have the image_urls record; its text
  // goes into the message as received.
  if (!response->is_success())
    return std::unexpected(AiError::provider(
        fmt::format("API error {}: {}", response->status_text(), response->text())));

  auto reply = http::decode_json_record<ImageResponse>(*response);
  // A reply that cannot be decoded is reported as a network error, while a well-formed one with an
  // empty list is a provider error.
  if (!reply) return std::unexpected(AiError::network(reply.error()));
  if (reply->image_urls.empty())
    return std::unexpected(AiError::provider("No image URL in response"));

  log::info(kProviderLog, "Generated image: {}", reply->image_urls.front());
  // Further URLs in the reply are dropped. The emptiness check above is what makes front() valid.
  return std::move(reply->image_urls.front());
}

std::shared_ptr<const AiProvider> new_ppio_provider(const ProviderSettings& settings) {
  std::vector<std::unique_ptr<PpioModel>> models;
  // Calling the constructors here gives each provider its own adapters, in the order of the table.
  for (PpioModelFactory make : registered_ppio_models()) models.push_back(make());
  return std::make_shared<PpioProvider>(settings.ppio_base_url, settings.http, std::move(models));
}

}  // namespace velmora::providers::ppio
