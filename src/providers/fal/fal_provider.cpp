/*
 * Queues an image request with fal and later turns the task's status into a pending, failed or
 * completed outcome. A submission hands back the request id and a small JSON descriptor; a poll
 * rebuilds its candidate URLs from those two and the base URL, so the provider itself holds no
 * task state. Polling asks for the status first and fetches the result only once the task is
 * complete. Submitting and polling each read the key at their start, so neither sends anything
 * without one and a changed key applies from the next call.
 */
#include "providers/fal/fal_provider.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "util/json_pointer.hpp"
#include "util/record_table.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace velmora::providers::fal {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::ai::providers::fal";

// Tried in this order, the forms wrapped in "response" first. A reply of {"images":[{"url":"U"}]}
// misses the first two pointers and yields U at the third.
constexpr std::string_view kResultImagePointers[] = {
    "/response/images/0/url",
    "/response/images/0/image/url",
    "/images/0/url",
    "/images/0/image/url",
};

// Only the request id is required. Without the two URLs a submission still succeeds, because
// fal_poll_urls can build poll URLs from the id.
struct FalSubmitResponse {
  std::string request_id;
  std::optional<std::string> status_url;
  std::optional<std::string> response_url;

  static std::expected<FalSubmitResponse, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "FalSubmitResponse",
        record::required("request_id", &FalSubmitResponse::request_id),
        record::optional("status_url", &FalSubmitResponse::status_url),
        record::optional("response_url", &FalSubmitResponse::response_url),
    };
    return kRecord.read(value);
  }
};

struct FalStatusResponse {
  std::string status;

  static std::expected<FalStatusResponse, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "FalStatusResponse",
        record::required("status", &FalStatusResponse::status),
    };
    return kRecord.read(value);
  }
};

// A member that is absent, null or of another type reads as nothing, so a damaged descriptor falls
// back to the built URLs instead of failing the poll.
std::optional<std::string> descriptor_text(const Json& descriptor, std::string_view key) {
  auto it = descriptor.find(std::string(key));
  if (it == descriptor.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `text` parsed, when it has an origin (http, https, ws, wss or ftp) and that is the origin of
// `base_url`.
std::optional<Url> on_origin_of(std::string_view text, std::string_view base_url) {
  auto url = parse_url(text);
  auto base = parse_url(base_url);
  // URLs without a real origin all report the text "null", so two unrelated ones would compare
  // equal if this were not ruled out before the comparison.
  if (!url || !base || url->origin() == "null" || url->origin() != base->origin())
    return std::nullopt;
  return url;
}

// Keeps the URL beside the status and body, so the final error of ask_in_turn tells which endpoint
// was asked last.
std::string endpoint_error(std::string_view url, const http::Response& response) {
  return fmt::format("{} {} -> {}", url, response.status_text(), response.text());
}

}  // namespace

// The base URL is joined to paths with a "/" of its own, so it is expected without a trailing
// slash.
FalProvider::FalProvider(std::string base_url, const http::ClientOptions& http_options,
                         PollPacing pacing)
    : KieOrFalProvider(http_options, std::move(pacing)), base_url_(std::move(base_url)) {}

std::vector<std::string> FalProvider::list_models() const {
  return {"fal/nano-banana-2", "fal/nano-banana-pro"};
}

// Any model other than nano-banana-pro, unknown names included, takes the nano-banana-2 route. The
// pro model with references gives "fal-ai/nano-banana-pro/edit".
std::string fal_model_path(std::string_view model, bool has_references) {
  std::string path = normalize_model_id(model) == "nano-banana-pro" ? "fal-ai/nano-banana-pro"
                                                                    : "fal-ai/nano-banana-2";
  if (has_references) path += "/edit";
  return path;
}

std::optional<std::string> fal_thinking_level(const GenerateRequestDto& request) {
  const Json* value = extra_param(request.extra_params, "thinking_level");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // " HIGH " becomes "high" and is accepted, while "low" gives nothing and so leaves the member
  // out of the submit body.
  std::string level = utf8::to_lower(utf8::trim_white_space(value->get_ref<const std::string&>()));
  if (level == "high" || level == "minimal") return level;
  return std::nullopt;
}

Json fal_submit_body(const GenerateRequestDto& request) {
  Json body = Json::object();
  body["aspect_ratio"] = request.aspect_ratio;
  body["enable_web_search"] = extra_flag_is_true(request.extra_params, "enable_web_search");
  // An empty list counts as no references. submit_resumable applies the same test when it picks
  // the "/edit" route, and the two must agree or that route would be called without images.
  if (request.reference_images && !request.reference_images->empty())
    body["image_urls"] = *request.reference_images;
  body["limit_generations"] = true;
  // One image is enough, since fetch_result looks only at index 0 of the reply's images.
  body["num_images"] = 1;
  body["output_format"] = "png";
  body["prompt"] = request.prompt;
  body["resolution"] = request.size;
  body["safety_tolerance"] = 6;
  if (auto level = fal_thinking_level(request)) body["thinking_level"] = *level;
  return body;
}

bool same_origin(std::string_view url, std::string_view base_url) {
  return on_origin_of(url, base_url).has_value();
}

// Puts fal's own URL first when it passes the origin check, then the form with the model path,
// then the form without it. For base B, id r1 and no descriptor, the status list is
// B/fal-ai/nano-banana-2/requests/r1/status, then B/requests/r1/status. Both lists therefore hold
// at least two entries.
FalPollUrls fal_poll_urls(std::string_view base_url, const std::string& request_id,
                          const std::optional<Json>& descriptor) {
  std::string model_path(kDefaultModelPath);
  std::optional<std::string> status_url, response_url;
  // With no descriptor, or one that is not an object, the default model path stands in and the
  // task can still be polled.
  if (descriptor && descriptor->is_object()) {
    if (auto path = descriptor_text(*descriptor, "model_path")) model_path = std::move(*path);
    status_url = descriptor_text(*descriptor, "status_url");
    response_url = descriptor_text(*descriptor, "response_url");
  }
  // fal's own URLs are asked only on the queue's origin, so the key goes nowhere else; the client
  // is handed each URL as it was checked, in its normal form.
  auto own_url = [&](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    auto url = on_origin_of(*text, base_url);
    if (!url) return std::nullopt;
    return url->href();
  };
  FalPollUrls urls;
  if (auto own = own_url(status_url)) urls.status.push_back(std::move(*own));
  urls.status.push_back(fmt::format("{}/{}/requests/{}/status", base_url, model_path, request_id));
  urls.status.push_back(fmt::format("{}/requests/{}/status", base_url, request_id));
  if (auto own = own_url(response_url)) urls.result.push_back(std::move(*own));
  urls.result.push_back(fmt::format("{}/{}/requests/{}", base_url, model_path, request_id));
  urls.result.push_back(fmt::format("{}/requests/{}", base_url, request_id));
  return urls;
}

AiResult<ResumableSubmission> FalProvider::submit_resumable(GenerateRequestDto request) const {
  auto key = read_key();
  if (!key) return std::unexpected(key.error());

  const bool has_references = request.reference_images && !request.reference_images->empty();
  std::string model_path = fal_model_path(request.model, has_references);
  Json body = fal_submit_body(request);
  // The web search flag is read back from the body, so the line shows what is really sent. The
  // prompt and the key are left out of it.
  log::info(kLogTarget,
            "[FAL Request] model: {}, route: {}, size: {}, aspect_ratio: {}, web_search: {}, "
            "thinking_level: {}",
            log::escaped(request.model), log::escaped(model_path), log::escaped(request.size),
            log::escaped(request.aspect_ratio), body["enable_web_search"].get<bool>(),
            fal_thinking_level(request).value_or("off"));

  auto http_request =
      http::Request::post(fmt::format("{}/{}", base_url_, model_path), dump_json(body));
  http_request.header("Authorization", "Key " + *key)
      .header("Content-Type", "application/json")
      .header("X-Fal-No-Retry", "1");
  // The reply is kept as text rather than decoded at once, so that a parse failure below can quote
  // what fal sent.
  auto text = send_for_text(http(), http_request, "FAL submit failed");
  if (!text) return std::unexpected(text.error());

  auto reply = parse_reply_record<FalSubmitResponse>(*text);
  if (!reply)
    return std::unexpected(AiError::provider(
        fmt::format("FAL submit invalid JSON response: {}; raw={}", reply.error(), *text)));

  // These three member names are the ones fal_poll_urls reads back, so both places must change
  // together. The model path is stored as submitted, including any "/edit".
  Json descriptor = Json::object();
  descriptor["model_path"] = model_path;
  descriptor["response_url"] = record::optional_json(reply->response_url);
  descriptor["status_url"] = record::optional_json(reply->status_url);
  return SubmittedTask{std::move(reply->request_id), std::move(descriptor)};
}

AiResult<http::Response> FalProvider::ask_in_turn(const std::string& api_key,
                                                  const std::vector<std::string>& urls,
                                                  std::string_view what) const {
  std::string last_error;
  for (const auto& url : urls) {
    auto request = http::Request::get(url);
    request.header("Authorization", "Key " + api_key);
    auto response = http().send(request);
    // A transport failure ends the search at once; the remaining URLs are not tried.
    if (!response) return std::unexpected(AiError::network(response.error()));
    if (response->is_success()) return std::move(*response);
    last_error = endpoint_error(url, *response);
    // Only 404 and 405 suggest that this form of the URL is not served. Any other status, such as
    // 401 or 500, is reported immediately, since moving on could replace it with a less telling
    // 404 from the next URL.
    if (response->status != 404 && response->status != 405)
      return std::unexpected(AiError::provider(
          fmt::format("FAL {} failed {}: {}", what, response->status_text(), response->text())));
  }
  // Reached when each URL answered 404 or 405; only the last answer is quoted.
  return std::unexpected(
      AiError::provider(fmt::format("FAL {} failed on all endpoints: {}", what, last_error)));
}

AiResult<std::string> FalProvider::fetch_result(const std::string& api_key,
                                                const std::vector<std::string>& urls) const {
  auto answer = ask_in_turn(api_key, urls, "result fetch");
  if (!answer) return std::unexpected(answer.error());
  std::string text = answer->text();
  auto reply = parse_reply_json(text);
  if (!reply)
    return std::unexpected(AiError::provider(
        fmt::format("FAL result invalid JSON response: {}; raw={}", reply.error(), text)));
  // A blank URL counts as missing, so the search goes on to the next pointer.
  for (std::string_view pointer : kResultImagePointers)
    if (const std::string* url = find_non_blank_string(*reply, pointer)) return *url;
  return std::unexpected(
      AiError::provider(fmt::format("FAL result has no image URL: {}", compact_json(*reply))));
}

// Uses one copy of the key for both the status and the result request, so a key change in between
// cannot split a poll. A completed task whose result cannot be fetched gives an error, not a
// FailedTask.
AiResult<ResumablePollResult> FalProvider::poll_resumable(ResumableTaskHandle handle) const {
  auto key = read_key();
  if (!key) return std::unexpected(key.error());
  FalPollUrls urls = fal_poll_urls(base_url_, handle.external_task_id, handle.poll_descriptor);

  auto answer = ask_in_turn(*key, urls.status, "status check");
  if (!answer) return std::unexpected(answer.error());
  auto status = http::decode_json_record<FalStatusResponse>(*answer);
  if (!status) return std::unexpected(AiError::network(status.error()));

  const std::string& word = status->status;
  if (word == "IN_QUEUE" || word == "IN_PROGRESS") return PendingTask{};
  // A failed task is a successful poll with a failed outcome; the error channel is left for polls
  // that could not be carried out or understood.
  if (word == "ERROR" || word == "FAILED" || word == "CANCELLED")
    return FailedTask{fmt::format("FAL task ended with status {}", word)};
  // An unknown word is an error rather than pending, otherwise generate could go on polling for a
  // status it will never recognise. The comparison is exact, so "completed" in lower case ends
  // here too.
  if (word != "COMPLETED")
    return std::unexpected(AiError::provider(fmt::format("FAL unexpected status: {}", word)));

  auto url = fetch_result(*key, urls.result);
  if (!url) return std::unexpected(url.error());
  return CompletedImage{std::move(*url)};
}

AiResult<std::string> FalProvider::generate(GenerateRequestDto request) const {
  auto submitted = submit_resumable(std::move(request));
  if (!submitted) return std::unexpected(submitted.error());
  // The submit of this client always answers a queued request.
  auto& task = std::get<SubmittedTask>(*submitted);
  ResumableTaskHandle handle{std::move(task.external_task_id), std::move(task.poll_descriptor)};
  // The handle is passed by value and thus copied for each poll, which leaves it intact for the
  // next round. A single failed poll, even from a network fault, ends the loop.
  return poll_until_finished(pacing(), [&] { return poll_resumable(handle); });
}

// The settings supply the base URL, HTTP options and sleeper, but no key; that arrives through
// set_api_key.
std::shared_ptr<const AiProvider> new_fal_provider(const ProviderSettings& settings) {
  return std::make_shared<FalProvider>(settings.fal_base_url, settings.http,
                                       PollPacing{kPollInterval, settings.poll_sleep});
}

}  // namespace velmora::providers::fal
