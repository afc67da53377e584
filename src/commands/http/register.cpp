#include "commands/http/register.hpp"

namespace velmora {
namespace {
using namespace rows;
// Records whose readers come with the handlers; kept as JSON until then.
using HttpRequestDto = OpaqueRecord<"HttpRequestDto">;
}  // namespace

void register_http_commands(CommandRows& t) {
  t.push_back(pending("custom_http_request", Async, arg<HttpRequestDto>("request")));
  t.push_back(pending("custom_http_stream_request", Async, arg<HttpRequestDto>("request"),
                      arg<Text>("streamId"), app));
}

}  // namespace velmora
