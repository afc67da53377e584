// The server-configuration reply as the update check reads it: the body through the reply JSON
// entry and the response record. Round trip: a configuration read from the reply, written as the
// command answers it, reads back to the same answer.
#include <cstdint>

#include "commands/update/server_config.hpp"
#include "support/fuzz_support.hpp"
#include "util/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  auto json = http::parse_reply_json(fuzz::as_text(data, size));
  if (!json) return 0;
  auto response = update::ServerConfigResponse::read(*json);
  if (!response || !response->data) return 0;
  Json answer = response->data->to_json();
  auto again = update::ServerConfig::read(answer);
  fuzz::check(again.has_value(), "the answered configuration does not read", dump_json(answer));
  fuzz::check(again->to_json() == answer, "the answered configuration reads otherwise",
              dump_json(answer));
  return 0;
}
