#include "commands/http_bridge/register.hpp"

#include "commands/http_bridge/bridge_commands.hpp"

namespace velmora {
namespace {
using namespace rows;
using http_bridge::HttpRequestDto;
inline constexpr Managed<http_bridge::BridgeClients> clients{"clients"};
}  // namespace

void register_http_bridge_commands(CommandRows& t) {
  t.push_back(command("custom_http_request", Async, &http_bridge::custom_http_request,
                      arg<HttpRequestDto>("request"), clients));
  t.push_back(command("custom_http_stream_request", Async, &http_bridge::custom_http_stream_request,
                      arg<HttpRequestDto>("request"), arg<Text>("streamId"), app, clients));
}

}  // namespace velmora
