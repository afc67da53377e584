/*
 * Runs an image request against kie as a task that outlives the call: references become web URLs,
 * a create call yields a task id, and record queries report how that task stands. submit_resumable
 * and poll_resumable offer the two halves separately, with the task id as the only link between
 * them, while generate runs both and waits for the end. Each reply is first decoded into a record
 * struct, then checked in a fixed order: the code in the body, the presence of data, and for
 * queries the task state. Failures travel back as AiError values, and the first one ends the call.
 */
#include "providers/kie/kie_provider.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "providers/kie/kie_upload.hpp"
#include "util/record_table.hpp"

namespace velmora::providers::kie {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::ai::providers::kie";

struct KieCreateTaskData {
  std::string taskId;

  static std::expected<KieCreateTaskData, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "KieCreateTaskData",
        record::required("taskId", &KieCreateTaskData::taskId),
    };
    return kRecord.read(value);
  }
};

// data is optional so that a refusal carrying only code and msg still parses, which lets
// kie_create_task report msg instead of a JSON error.
struct KieCreateTaskResponse {
  std::int64_t code = 0;
  std::string msg;
  std::optional<KieCreateTaskData> data;

  static std::expected<KieCreateTaskResponse, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "KieCreateTaskResponse",
        record::required("code", &KieCreateTaskResponse::code),
        record::required("msg", &KieCreateTaskResponse::msg),
        record::optional("data", &KieCreateTaskResponse::data),
    };
    return kRecord.read(value);
  }
};

// Every member is optional, so sort_task_state decides what an absence means for each state.
// resultJson is a string that itself holds JSON and needs a second parse, done by
// extract_kie_result_url.
struct KieTaskInfoData {
  std::optional<std::string> state;
  std::optional<std::string> resultJson;
  std::optional<std::string> failMsg;

  static std::expected<KieTaskInfoData, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "KieTaskInfoData",
        record::optional("state", &KieTaskInfoData::state),
        record::optional("resultJson", &KieTaskInfoData::resultJson),
        record::optional("failMsg", &KieTaskInfoData::failMsg),
    };
    return kRecord.read(value);
  }
};

// A refusal may carry its reason under msg or under message; both are read, and kie_query_task
// picks between them.
struct KieTaskInfoResponse {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<std::string> message;
  std::optional<KieTaskInfoData> data;

  static std::expected<KieTaskInfoResponse, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "KieTaskInfoResponse",
        record::required("code", &KieTaskInfoResponse::code),
        record::optional("msg", &KieTaskInfoResponse::msg),
        record::optional("message", &KieTaskInfoResponse::message),
        record::optional("data", &KieTaskInfoResponse::data),
    };
    return kRecord.read(value);
  }
};

struct KieTaskResultJson {
  std::optional<std::vector<std::string>> resultUrls;

  static std::expected<KieTaskResultJson, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "KieTaskResultJson",
        record::optional("resultUrls", &KieTaskResultJson::resultUrls),
    };
    return kRecord.read(value);
  }
};

AiError provider_error(std::string text) {
  return AiError::provider(std::move(text));
}

// Separates a task that kie reports as failed from a reply that cannot be used. State "fail"
// without a failMsg is an answer, FailedTask{"KIE task failed"}, whereas an unknown state such as
// "paused" becomes an AiError naming that state.
AiResult<ResumablePollResult> sort_task_state(const KieTaskInfoData& data) {
  // A missing state counts as still pending, not as an error. The test for absence must stay
  // first, because the comparisons after it dereference the optional.
  if (!data.state || *data.state == "waiting" || *data.state == "queuing" ||
      *data.state == "generating")
    return PendingTask{};
  if (*data.state == "success") {
    // Success alone is not enough: without a usable URL there is no image to hand back, so both a
    // missing resultJson and one without a non-empty URL end in an error.
    if (!data.resultJson)
      return std::unexpected(provider_error("KIE success response missing resultJson"));
    if (auto url = extract_kie_result_url(*data.resultJson)) return CompletedImage{std::move(*url)};
    return std::unexpected(provider_error("KIE resultJson has no valid result URL"));
  }
  if (*data.state == "fail") return FailedTask{data.failMsg.value_or("KIE task failed")};
  return std::unexpected(provider_error(fmt::format("KIE unexpected task state: {}", *data.state)));
}

}  // namespace

KieProvider::KieProvider(KieEndpoints endpoints, const http::ClientOptions& http_options,
                         PollPacing pacing)
    : KieOrFalProvider(http_options, std::move(pacing)), endpoints_(std::move(endpoints)) {}

std::vector<std::string> KieProvider::list_models() const {
  return {"kie/nano-banana-2", "kie/nano-banana-pro"};
}

Json kie_create_task_body(const GenerateRequestDto& request, std::string_view normalized_model,
                          const std::vector<std::string>& image_urls) {
  Json input = Json::object();
  input["aspect_ratio"] = request.aspect_ratio;
  // For nano-banana-2 the member is sent even when the flag is off; for the other model it is left
  // out altogether. It is set at this point to keep the ascending key order.
  if (normalized_model == "nano-banana-2")
    input["google_search"] = extra_flag_is_true(request.extra_params, "enable_web_search");
  // A request without references still sends this member, as an empty array.
  input["image_input"] = image_urls;
  input["output_format"] = "png";
  input["prompt"] = request.prompt;
  input["resolution"] = request.size;
  Json body = Json::object();
  body["input"] = std::move(input);
  body["model"] = std::string(normalized_model);
  return body;
}

AiResult<std::string> KieProvider::kie_create_task(
    const std::string& api_key, const GenerateRequestDto& request,
    std::string_view normalized_model, const std::vector<std::string>& image_urls) const {
  // All URLs are checked before anything is sent, so one bad entry means no task is created.
  for (const auto& url : image_urls)
    if (!is_http_url(url))
      return std::unexpected(AiError::invalid_request(
          "KIE image_input contains non-http URL, upload step may have failed"));
  log::info(kLogTarget, "[KIE createTask] using uploaded image URLs: count={}", image_urls.size());

  auto http_request =
      http::Request::post(endpoints_.api_base_url + std::string(kCreateTaskPath),
                          dump_json(kie_create_task_body(request, normalized_model, image_urls)));
  http_request.header("Authorization", "Bearer " + api_key)
      .header("Content-Type", "application/json");
  auto text = send_for_text(http(), http_request, "KIE createTask failed");
  if (!text) return std::unexpected(text.error());

  auto reply = parse_reply_record<KieCreateTaskResponse>(*text);
  if (!reply)
    return std::unexpected(provider_error(
        fmt::format("KIE createTask invalid JSON response: {}; raw={}", reply.error(), *text)));
  // A successful HTTP exchange can still carry a refusal, so the code inside the body has to be
  // 200 as well. A reply with code 402 and msg "no credit" ends as "KIE createTask rejected: no
  // credit".
  if (reply->code != 200)
    return std::unexpected(provider_error(fmt::format("KIE createTask rejected: {}", reply->msg)));
  if (!reply->data) return std::unexpected(provider_error("KIE createTask missing taskId"));
  return std::move(reply->data->taskId);
}

AiResult<ResumablePollResult> KieProvider::kie_query_task(const std::string& api_key,
                                                          const std::string& task_id) const {
  auto http_request = http::Request::get(endpoints_.api_base_url + std::string(kRecordInfoPath));
  http_request.query = {{"taskId", task_id}};
  http_request.header("Authorization", "Bearer " + api_key);
  auto text = send_for_text(http(), http_request, "KIE recordInfo failed");
  if (!text) return std::unexpected(text.error());

  auto reply = parse_reply_record<KieTaskInfoResponse>(*text);
  if (!reply)
    return std::unexpected(provider_error(
        fmt::format("KIE recordInfo invalid JSON response: {}; raw={}", reply.error(), *text)));
  if (reply->code != 200) {
    // msg wins over message, and the fixed text is used only when both are absent. With code 500
    // and only message "busy" the error reads "KIE task query rejected: busy"; a msg that is
    // present but empty still wins.
    std::string reason = reply->msg.value_or(reply->message.value_or("unknown query error"));
    return std::unexpected(provider_error(fmt::format("KIE task query rejected: {}", reason)));
  }
  if (!reply->data) return std::unexpected(provider_error("KIE task query missing data"));
  return sort_task_state(*reply->data);
}

// The first half of both submit_resumable and generate. The normalized model name serves twice: it
// sets how many references are considered and it is the name sent in the body.
AiResult<std::string> KieProvider::upload_and_create(const std::string& api_key,
                                                     const GenerateRequestDto& request) const {
  std::string_view model = normalize_model_id(request.model);
  // Absent references are passed on as an empty list, which uploads nothing and yields no URLs. An
  // upload failure returns before createTask, so no task exists then.
  auto image_urls =
      kie_upload_reference_image(http(), endpoints_.upload_base_url, api_key, model,
                                 request.reference_images.value_or(std::vector<std::string>{}));
  if (!image_urls) return std::unexpected(image_urls.error());
  return kie_create_task(api_key, request, model, *image_urls);
}

// Returns as soon as kie has given a task id, without asking for the state. The caller has to keep
// that id, since poll_resumable finds the task by nothing else.
AiResult<ResumableSubmission> KieProvider::submit_resumable(GenerateRequestDto request) const {
  auto key = read_key();
  if (!key) return std::unexpected(key.error());
  auto task_id = upload_and_create(*key, request);
  if (!task_id) return std::unexpected(task_id.error());
  return SubmittedTask{std::move(*task_id), std::nullopt};
}

// Makes a single query and does not wait. The key is read anew on each poll, because the handle
// supplies only the task id.
AiResult<ResumablePollResult> KieProvider::poll_resumable(ResumableTaskHandle handle) const {
  auto key = read_key();
  if (!key) return std::unexpected(key.error());
  return kie_query_task(*key, handle.external_task_id);
}

AiResult<std::string> KieProvider::generate(GenerateRequestDto request) const {
  // One copy of the key serves every request of this call.
  auto key = read_key();
  if (!key) return std::unexpected(key.error());
  log::info(kLogTarget, "[KIE Request] model: {}, size: {}, aspect_ratio: {}, refs: {}",
            log::escaped(normalize_model_id(request.model)), log::escaped(request.size),
            log::escaped(request.aspect_ratio),
            request.reference_images ? request.reference_images->size() : 0);
  auto task_id = upload_and_create(*key, request);
  if (!task_id) return std::unexpected(task_id.error());
  // The lambda borrows key and task_id from this frame, so both must stay alive until polling has
  // ended.
  return poll_until_finished(pacing(), [&] { return kie_query_task(*key, *task_id); });
}

// Text that does not parse, a missing resultUrls and a list of empty strings all give nothing,
// which sort_task_state turns into one error. For ["", "u1", "u2"] the result is "u1".
std::optional<std::string> extract_kie_result_url(std::string_view result_json) {
  auto parsed = parse_reply_record<KieTaskResultJson>(result_json);
  if (!parsed || !parsed->resultUrls) return std::nullopt;
  for (auto& url : *parsed->resultUrls)
    if (!url.empty()) return std::move(url);
  return std::nullopt;
}

// The 2.5 second interval is fixed here, while the sleep function comes from the settings, so
// waiting can be replaced without touching the interval.
std::shared_ptr<const AiProvider> new_kie_provider(const ProviderSettings& settings) {
  return std::make_shared<KieProvider>(
      KieEndpoints{settings.kie_base_url, settings.kie_upload_base_url}, settings.http,
      PollPacing{kPollInterval, settings.poll_sleep});
}

}  // namespace velmora::providers::kie
