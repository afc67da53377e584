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

const Json* extra_param(const std::optional<std::map<std::string, Json>>& extra_params,
                        std::string_view key) {
  if (!extra_params) return nullptr;
  auto it = extra_params->find(std::string(key));
  return it == extra_params->end() ? nullptr : &it->second;
}

bool extra_flag_is_true(const std::optional<std::map<std::string, Json>>& extra_params,
                        std::string_view key) {
  const Json* value = extra_param(extra_params, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool looks_like_bare_base64(std::string_view text) {
  if (text.size() <= 256) return false;
  for (char c : text)
    if (!base64::is_alphabet_char(c) && c != '=') return false;
  return true;
}

std::string base64_problem(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!base64::is_alphabet_char(c) && c != '=')
      return fmt::format("invalid byte {}, offset {}", static_cast<unsigned char>(c), i);
  }
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  auto first_pad = text.find('=');
  if (first_pad != std::string_view::npos &&
      (first_pad + 2 < text.size() ||
       text.find_first_not_of('=', first_pad) != std::string_view::npos))
    return fmt::format("invalid padding at offset {}", first_pad);
  return "invalid last symbol: the unused trailing bits are not zero";
}

AiResult<std::string> send_for_text(const http::Client& client, const http::Request& request,
                                    std::string_view failure) {
  auto response = client.send(request);
  if (!response) return std::unexpected(AiError::network(response.error()));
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

AiResult<void> ResumableClient::set_api_key(std::string key) const {
  api_key_->set(std::move(key));
  return {};
}

}  // namespace velmora::providers
