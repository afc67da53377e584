/*
 * Shared steps for image-service clients: reading the key and extra parameters, sending a request,
 * decoding the reply and polling a task to its end. Failures travel as return values, with
 * transport errors, unsuccessful replies and failed tasks each mapped to an AiError of their own.
 */
#include "providers/client_common.hpp"

#include <thread>

#include <fmt/format.h>

#include "util/base64.hpp"

namespace velmora::providers {

AiResult<std::string> read_api_key(const ApiKeySlot& slot) {
  auto key = slot.get();
  if (!key) return std::unexpected(AiError::api_key_not_set());
  return std::move(*key);
}

bool is_http_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// The pointer leads into the caller's map and is valid only while that entry lives; null means no
// map or no such key.
const Json* extra_param(const std::optional<std::map<std::string, Json>>& extra_params,
                        std::string_view key) {
  if (!extra_params) return nullptr;
  auto it = extra_params->find(std::string(key));
  return it == extra_params->end() ? nullptr : &it->second;
}

// Only a JSON boolean true counts: the text "true" and the number 1 both give false.
bool extra_flag_is_true(const std::optional<std::map<std::string, Json>>& extra_params,
                        std::string_view key) {
  const Json* value = extra_param(extra_params, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool looks_like_bare_base64(std::string_view text) {
  constexpr base64::BareRule kReferenceRule{.longer_than = 256,
                                            .alphabet = base64::BareRule::Alphabet::Standard,
                                            .white_space = base64::BareRule::WhiteSpace::Refused};
  return base64::is_bare(text, kReferenceRule);
}

AiResult<std::string> send_for_text(const http::Client& client, const http::Request& request,
                                    std::string_view failure) {
  auto response = client.send(request);
  if (!response) return std::unexpected(AiError::network(response.error()));
  // The body is taken before the status check because an unsuccessful reply carries it into the
  // error message.
  std::string text = response->text();
  if (!response->is_success())
    return std::unexpected(
        AiError::provider(fmt::format("{} {}: {}", failure, response->status_text(), text)));
  return text;
}

std::expected<Json, std::string> parse_reply_json(std::string_view text) {
  http::Response response;
  response.body = std::string(text);
  return http::decode_json(response);
}

std::string compact_json(const Json& value) {
  return dump_json(sort_keys(value));
}

void PollPacing::wait() const {
  if (sleep)
    sleep(interval);
  else
    std::this_thread::sleep_for(interval);
}

// Polls at once, then waits between polls. The number of rounds has no limit here: the loop ends
// on a finished image, a failed task or the first poll error, which is not retried.
AiResult<std::string> poll_until_finished(
    const PollPacing& pacing, const std::function<AiResult<ResumablePollResult>()>& poll) {
  while (true) {
    auto result = poll();
    if (!result) return std::unexpected(result.error());
    if (auto* done = std::get_if<CompletedImage>(&*result)) return std::move(done->result_url);
    if (auto* failed = std::get_if<FailedTask>(&*result))
      return std::unexpected(AiError::task_failed(std::move(failed->message)));
    pacing.wait();
  }
}

ResumableClient::ResumableClient(const http::ClientOptions& http_options, PollPacing pacing)
    : http_(http_options), pacing_(std::move(pacing)) {}

// Possible on a const client because it changes the slot behind api_key_, not the member itself.
AiResult<void> ResumableClient::set_api_key(std::string key) const {
  api_key_->set(std::move(key));
  return {};
}

}  // namespace velmora::providers
