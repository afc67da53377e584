#pragma once
// Pieces the kie, fal and grsai clients share: reading the key, parsing reply texts, the
// reference-text rules they have in common and the polling loop of their one-call `generate`.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "providers/api_key_slot.hpp"
#include "providers/provider.hpp"
#include "providers/provider_error.hpp"
#include "providers/service_settings.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace velmora::providers {

// A copy of the key, taken and released at once; "API key not set" when there is none.
AiResult<std::string> read_api_key(const ApiKeySlot& slot);

// True when the text begins with "http://" or "https://" (exact, lower case).
bool is_http_url(std::string_view text);

// True for the JSON value true under `key`; false when the map or key is absent or holds
// anything else.
bool extra_flag_is_true(const std::optional<std::map<std::string, Json>>& extra_params,
                        std::string_view key);

// The value under `key`, when present.
const Json* extra_param(const std::optional<std::map<std::string, Json>>& extra_params,
                        std::string_view key);

// A text taken as Base64 already: more than 256 bytes, all of the standard alphabet or "=".
bool looks_like_bare_base64(std::string_view text);

// Sends the request and answers the reply text of a 2xx status (empty when unreadable). A transport
// failure is Network; any other status is Provider "<failure> <status>: <body>".
AiResult<std::string> send_for_text(const http::Client& client, const http::Request& request,
                                    std::string_view failure);

// A reply text parsed as one JSON document; the error is the JSON reader's description.
std::expected<Json, std::string> parse_reply_json(std::string_view text);

template <record::RecordType T>
std::expected<T, std::string> parse_reply_record(std::string_view text) {
  auto value = parse_reply_json(text);
  if (!value) return std::unexpected(value.error());
  auto parsed = T::read(*value);
  if (!parsed) return std::unexpected(http::decoding_error(parsed.error()));
  return parsed;
}

// A reply value written back compactly, members in ascending key order.
std::string compact_json(const Json& value);

// The wait between the polls of a one-call `generate`.
struct PollPacing {
  std::chrono::nanoseconds interval;
  PollSleeper sleep;  // empty: the calling thread sleeps

  void wait() const;
};

// Polls at once, then once per interval while the task is pending: the image URL on completion,
// TaskFailed with the service's message on a failure, or the first error of a poll.
AiResult<std::string> poll_until_finished(
    const PollPacing& pacing, const std::function<AiResult<ResumablePollResult>()>& poll);

// What the resumable clients (kie, fal, grsai) hold besides their endpoints: one HTTP client in
// the providers' configuration, the key slot and the pacing of their one-call `generate`.
class ResumableClient : public AiProvider {
 public:
  AiResult<void> set_api_key(std::string key) const override;
  std::optional<std::string> configured_api_key() const override { return api_key_->get(); }
  bool supports_resumable() const override { return true; }

 protected:
  ResumableClient(const http::ClientOptions& http_options, PollPacing pacing);

  // A copy of the key, or "API key not set".
  AiResult<std::string> read_key() const { return read_api_key(*api_key_); }
  const http::Client& http() const { return http_; }
  const PollPacing& pacing() const { return pacing_; }

 private:
  http::Client http_;
  SharedApiKeySlot api_key_ = std::make_shared<ApiKeySlot>();
  PollPacing pacing_;
};

}  // namespace velmora::providers
