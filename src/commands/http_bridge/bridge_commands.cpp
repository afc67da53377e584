#include "commands/http_bridge/bridge_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/http_bridge/bridge_client.hpp"
#include "commands/http_bridge/limits.hpp"
#include "commands/http_bridge/request_building.hpp"
#include "commands/http_bridge/request_summary.hpp"
#include "commands/http_bridge/stream_text.hpp"
#include "util/utf8.hpp"

namespace velmora::http_bridge {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void log_transport_failure(const CustomHttpRequestSummary& summary, std::string_view transport,
                           std::string_view error, Clock::time_point start) {
  log::write(log::Level::Warn, kBridgeLogTarget,
             fmt::format("custom provider request transport failed: {}", error),
             {log::field("transport", transport), log::field("host", summary.host),
              log::field("path", summary.path), log::field("model", summary.model),
              log::field("elapsed_ms", elapsed_ms(start))});
}

// The bridge's time-out covers the whole exchange, so a zero one has expired before sending.
std::expected<http::StreamOutcome, http::Error> send_request(const http::Client& client,
                                                             const http::Request& request,
                                                             const http::StreamHandlers& handlers) {
  if (request.timeout.count() == 0)
    return std::unexpected(http::Error{
        http::ErrorKind::Timeout,
        "error sending request: Operation timed out after 0 milliseconds with 0 bytes received"});
  return client.stream(request, handlers);
}

std::uint16_t status_code(int status) {
  return static_cast<std::uint16_t>(status);
}

// A request on its way: logged, its client chosen by its network route, and built.
struct PreparedRequest {
  CustomHttpRequestSummary summary;
  Clock::time_point start;
  network::SharedClient client;
  http::Request request;
};

std::expected<PreparedRequest, std::string> prepare_request(HttpRequestDto request,
                                                            std::string_view transport,
                                                            BridgeClients& clients) {
  PreparedRequest prepared{summarize_custom_http_request(request), Clock::now(), {}, {}};
  log_custom_http_request(prepared.summary, transport);
  auto client = select_custom_http_client(clients, request.networkRoute, request.customProxyUrl);
  if (!client) return std::unexpected(client.error());
  auto built = build_custom_http_request(std::move(request));
  if (!built) return std::unexpected(built.error());
  prepared.client = std::move(*client);
  prepared.request = std::move(*built);
  return prepared;
}

}  // namespace

CommandResult custom_http_request(HttpRequestDto request, BridgeClients& clients) {
  constexpr std::string_view kTransport = "buffered";
  auto prepared = prepare_request(std::move(request), kTransport, clients);
  if (!prepared) return fail(prepared.error());
  const CustomHttpRequestSummary& summary = prepared->summary;
  const Clock::time_point start = prepared->start;

  std::string body;
  http::StreamHandlers handlers;
  handlers.on_piece = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  handlers.max_body_bytes = kMaxReplyBodyBytes;
  auto outcome = send_request(*prepared->client, prepared->request, handlers);
  if (!outcome) {
    log_transport_failure(summary, kTransport, outcome.error().message, start);
    return fail("HTTP request failed: " + outcome.error().message);
  }
  if (outcome->body_error)
    return fail("HTTP response read failed: " + outcome->body_error->message);

  HttpResponseDto reply;
  reply.status = status_code(outcome->head.status);
  reply.text = decode_reply_text(body, outcome->head);
  log::write(log::Level::Info, kBridgeLogTarget, "custom provider response",
             {log::field("transport", kTransport), log::field("host", summary.host),
              log::field("path", summary.path), log::field("model", summary.model),
              log::field("status", reply.status), log::field("response_bytes", reply.text.size()),
              log::field("elapsed_ms", elapsed_ms(start))});
  return reply.to_json();
}

CommandResult custom_http_stream_request(HttpRequestDto request, std::string stream_id,
                                         AppHandle& app, BridgeClients& clients) {
  constexpr std::string_view kTransport = "stream";
  std::string id(utf8::trim_white_space(stream_id));
  if (id.empty()) return fail("streamId is required");

  auto prepared = prepare_request(std::move(request), kTransport, clients);
  if (!prepared) return fail(prepared.error());
  const CustomHttpRequestSummary& summary = prepared->summary;
  const Clock::time_point start = prepared->start;

  auto send_event = [&](std::string_view kind, std::optional<std::uint16_t> status,
                        std::optional<std::string> chunk, std::optional<std::string> error) {
    HttpStreamEvent event{id, std::string(kind), status, std::move(chunk), std::move(error)};
    app.emit(kStreamEvent, event.to_json());
  };

  std::uint16_t status = 0;
  std::string body;
  Utf8Carry carry;
  std::uint64_t pieces = 0;
  http::StreamHandlers handlers;
  handlers.max_body_bytes = kMaxReplyBodyBytes;
  handlers.on_head = [&](const http::ResponseHead& head) {
    status = status_code(head.status);
    log::write(log::Level::Info, kBridgeLogTarget, "custom provider response headers",
               {log::field("transport", kTransport), log::field("host", summary.host),
                log::field("path", summary.path), log::field("model", summary.model),
                log::field("status", status), log::field("elapsed_ms", elapsed_ms(start))});
    send_event("status", status, std::nullopt, std::nullopt);
  };
  handlers.on_piece = [&](std::string_view piece) {
    ++pieces;
    body.append(piece);
    carry.append(piece);
    if (auto text = carry.take(false))
      send_event("chunk", status, std::move(*text), std::nullopt);
    return true;
  };

  auto outcome = send_request(*prepared->client, prepared->request, handlers);
  if (!outcome) {
    std::string error = "HTTP request failed: " + outcome.error().message;
    log_transport_failure(summary, kTransport, outcome.error().message, start);
    send_event("error", std::nullopt, std::nullopt, error);
    return fail(std::move(error));
  }
  if (outcome->body_error) {
    std::string error = "HTTP response stream read failed: " + outcome->body_error->message;
    send_event("error", status, std::nullopt, error);
    return fail(std::move(error));
  }
  if (auto text = carry.take(true))
    send_event("chunk", status, std::move(*text), std::nullopt);

  std::string text = utf8::decode_lossy(body);
  auto finish_fields = [&](std::string_view message, log::Level level) {
    log::write(level, kBridgeLogTarget, message,
               {log::field("transport", kTransport), log::field("host", summary.host),
                log::field("path", summary.path), log::field("model", summary.model),
                log::field("status", status), log::field("response_bytes", body.size()),
                log::field("chunk_count", pieces), log::field("elapsed_ms", elapsed_ms(start))});
  };
  if (status >= 200 && status <= 299) {
    finish_fields("custom provider stream completed", log::Level::Info);
    send_event("done", status, std::nullopt, std::nullopt);
    HttpStreamResponseDto reply{status, std::move(text), body.size(), pieces};
    return reply.to_json();
  }
  std::string error =
      fmt::format("HTTP {}: {}", status, utf8::take_code_points(text, kMaxErrorBodyChars));
  finish_fields("custom provider stream failed", log::Level::Warn);
  send_event("error", status, std::nullopt, error);
  return fail(std::move(error));
}

}  // namespace velmora::http_bridge
