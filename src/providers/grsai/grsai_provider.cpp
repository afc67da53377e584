/*
 * Sends draw and result requests to grsai and sorts the replies into a finished image, a waiting
 * task, a failed task or an error. Both kinds of request go through one POST helper and then the
 * envelope check, and the image URL is looked for before the id or status. A task is known by its
 * id alone, so submissions carry no poll descriptor. The key is read anew for each request, so a
 * change made while a task is running applies to its next poll.
 */
#include "providers/grsai/grsai_provider.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "providers/grsai/grsai_request.hpp"
#include "util/json_member.hpp"

namespace velmora::providers::grsai {
namespace {

constexpr std::string_view kLogTarget = "velmora_lib::ai::providers::grsai";

// The code when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> envelope_code(const Json& reply) {
  const Json* code = json_member(reply, "code");
  if (code == nullptr) return std::nullopt;
  // Unsigned values are tested first because the integer test below accepts them as well. A code
  // of 9223372036854775808 is one above the signed maximum and would turn negative in the cast, so
  // it counts as no code.
  if (code->is_number_unsigned()) {
    auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // A fraction such as 0.0 or a text such as "0" is no code either, and the caller then treats the
  // reply as having no envelope.
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return std::nullopt;
}

// An empty error gives way to the reason: {"error":"","failure_reason":"blocked"} yields
// "blocked". The reason itself is returned even when empty.
std::string failure_message(const Json& data) {
  if (const std::string* error = json_string_member(data, "error");
      error != nullptr && !error->empty())
    return *error;
  if (const std::string* reason = json_string_member(data, "failure_reason")) return *reason;
  return "unknown failure";
}

}  // namespace

GrsaiProvider::GrsaiProvider(std::string base_url, const http::ClientOptions& http_options,
                             PollPacing pacing)
    : ResumableClient(http_options, std::move(pacing)), base_url_(std::move(base_url)) {}

bool GrsaiProvider::supports_model(std::string_view model) const {
  return grsai_supports_model(model);
}

std::vector<std::string> GrsaiProvider::list_models() const {
  return {"grsai/nano-banana-2", "grsai/nano-banana-pro"};
}

AiResult<Json> check_grsai_api_code(const Json& reply) {
  auto code = envelope_code(reply);
  // A reply without a code is passed on whole, so a bare {"id":"t1"} works in draw_task just as
  // the same object under "data" does.
  if (!code) return reply;
  // Negative codes are failures too: -1 with no "msg" gives "GRSAI API code -1: unknown error".
  if (*code != 0) {
    const std::string* msg = json_string_member(reply, "msg");
    return std::unexpected(AiError::provider(
        fmt::format("GRSAI API code {}: {}", *code, msg ? *msg : std::string("unknown error"))));
  }
  const Json* data = json_member(reply, "data");
  if (data == nullptr)
    return std::unexpected(AiError::provider("GRSAI response missing data field"));
  return *data;
}

std::optional<std::string> grsai_result_url(const Json& data) {
  const Json* results = json_member(data, "results");
  // The emptiness test must come before front(), which is undefined on an empty array.
  if (results == nullptr || !results->is_array() || results->empty()) return std::nullopt;
  if (const std::string* url = json_string_member(results->front(), "url")) return *url;
  return std::nullopt;
}

// Transport failures and unreadable JSON become Network errors, a status outside 2xx a Provider
// error. The envelope is not examined here, so callers must run check_grsai_api_code to notice a
// failure reported inside a 2xx reply.
AiResult<Json> GrsaiProvider::post(const std::string& api_key, const std::string& url,
                                   const Json& body, std::string_view what) const {
  auto request = http::Request::post(url, dump_json(body));
  request.header("Authorization", "Bearer " + api_key).header("Content-Type", "application/json");
  auto response = http().send(request);
  if (!response) return std::unexpected(AiError::network(response.error()));
  if (!response->is_success())
    return std::unexpected(AiError::provider(fmt::format(
        "GRSAI {} request failed {}: {}", what, response->status_text(), response->text())));
  auto reply = http::decode_json(*response);
  if (!reply) return std::unexpected(AiError::network(reply.error()));
  return std::move(*reply);
}

AiResult<Json> GrsaiProvider::grsai_draw(std::string_view model,
                                         const GenerateRequestDto& request) const {
  // The body is built before the key is read, so unusable reference images are reported even when
  // no key is set, and nothing is sent.
  auto body = grsai_draw_body(model, request);
  if (!body) return std::unexpected(body.error());
  std::string url = base_url_ + std::string(kDrawPath);
  auto key = read_key();
  if (!key) return std::unexpected(key.error());
  log::info(kLogTarget, "[GRSAI API] URL: {}", url);
  return post(*key, url, *body, "draw");
}

AiResult<ResumablePollResult> GrsaiProvider::grsai_query_result(const std::string& task_id) const {
  auto key = read_key();
  if (!key) return std::unexpected(key.error());
  Json body = Json::object();
  body["id"] = task_id;
  auto reply = post(*key, base_url_ + std::string(kResultPath), body, "result");
  if (!reply) return std::unexpected(reply.error());
  auto data = check_grsai_api_code(*reply);
  if (!data) return std::unexpected(data.error());
  // A URL settles the matter whatever the status says, so even a reply still marked "running"
  // counts as complete once it carries one.
  if (auto url = grsai_result_url(*data)) return CompletedImage{std::move(*url)};

  const std::string* status = json_string_member(*data, "status");
  // A missing or non-text status means the task is still pending, so polling continues.
  if (status == nullptr || *status == "running") return PendingTask{};
  if (*status == "failed") return FailedTask{failure_message(*data)};
  // Any other status without a URL lands here, including one that claims success, so the caller
  // gets an error instead of waiting on.
  return std::unexpected(
      AiError::provider(fmt::format("GRSAI unexpected task status: {}", *status)));
}

AiResult<ResumableSubmission> GrsaiProvider::draw_task(const GenerateRequestDto& request,
                                                       const std::string& model) const {
  auto reply = grsai_draw(model, request);
  if (!reply) return std::unexpected(reply.error());
  auto data = check_grsai_api_code(*reply);
  if (!data) return std::unexpected(data.error());
  // The image may come back with the draw itself. It is checked before the id, so a reply holding
  // both needs no polling.
  if (auto url = grsai_result_url(*data)) return CompletedImage{std::move(*url)};
  if (const std::string* id = json_string_member(*data, "id"))
    return SubmittedTask{*id, std::nullopt};
  return std::unexpected(AiError::provider("GRSAI response missing task id"));
}

AiResult<ResumableSubmission> GrsaiProvider::submit_resumable(GenerateRequestDto request) const {
  return draw_task(request, grsai_model_variant(request));
}

AiResult<ResumablePollResult> GrsaiProvider::poll_resumable(ResumableTaskHandle handle) const {
  // The id is all a query needs; the handle's descriptor is ignored.
  return grsai_query_result(handle.external_task_id);
}

AiResult<std::string> GrsaiProvider::generate(GenerateRequestDto request) const {
  // Resolved once, so that the logged model is the one drawn with.
  std::string model = grsai_model_variant(request);
  log::info(kLogTarget, "[GRSAI Request] model: {}, size: {}, aspect_ratio: {}",
            log::escaped(model), log::escaped(request.size), log::escaped(request.aspect_ratio));
  auto submitted = draw_task(request, model);
  if (!submitted) return std::unexpected(submitted.error());
  if (auto* done = std::get_if<CompletedImage>(&*submitted)) return std::move(done->result_url);
  // draw_task yields either a finished image or a submitted task, and the first was handled above,
  // so this get cannot throw.
  std::string task_id = std::move(std::get<SubmittedTask>(*submitted).external_task_id);
  return poll_until_finished(pacing(), [&] { return grsai_query_result(task_id); });
}

std::shared_ptr<const AiProvider> new_grsai_provider(const ProviderSettings& settings) {
  return std::make_shared<GrsaiProvider>(settings.grsai_base_url, settings.http,
                                         PollPacing{kPollInterval, settings.poll_sleep});
}

}  // namespace velmora::providers::grsai
