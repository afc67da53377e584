#include "commands/http_bridge/bridge_commands.hpp"

#include <chrono>
#include <future>
#include <memory>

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

// Returns once the event loop has run what was posted to it before: the events sent so far have
// been handed on. A loop that has ended drops the task unrun, which ends the wait as well.
void wait_for_event_loop(AppHandle& app) {
  struct Reached {
    std::promise<void> promise;
    ~Reached() { promise.set_value(); }
  };
  auto reached = std::make_shared<Reached>();
  std::future<void> done = reached->promise.get_future();
  app.run_on_main_thread([reached = std::move(reached)] {});
  done.wait();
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
  return std::move(reply).to_json();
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
  // The body is kept as the text its chunks gave: that is the body read as UTF-8, so the reply
  // costs the text alone and not the bytes besides.
  GatheredText text;
  std::uint64_t body_bytes = 0;
  Utf8Carry carry;
  std::uint64_t pieces = 0;
  std::size_t unsettled = 0;  // chunk text sent since the last wait for the event loop
  auto pass_on = [&](bool flush) {
    if (auto chunk = carry.take(flush)) {
      text.append(*chunk);
      unsettled += chunk->size();
      send_event("chunk", status, std::move(*chunk), std::nullopt);
      if (unsettled >= kStreamEventWindowBytes) {
        wait_for_event_loop(app);
        unsettled = 0;
      }
    }
  };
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
    body_bytes += piece.size();
    carry.append(piece);
    pass_on(false);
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
  pass_on(true);

  auto finish_fields = [&](std::string_view message, log::Level level) {
    log::write(level, kBridgeLogTarget, message,
               {log::field("transport", kTransport), log::field("host", summary.host),
                log::field("path", summary.path), log::field("model", summary.model),
                log::field("status", status), log::field("response_bytes", body_bytes),
                log::field("chunk_count", pieces), log::field("elapsed_ms", elapsed_ms(start))});
  };
  if (status >= 200 && status <= 299) {
    finish_fields("custom provider stream completed", log::Level::Info);
    send_event("done", status, std::nullopt, std::nullopt);
    return HttpStreamResponseDto{status, text.take(), body_bytes, pieces}.to_json();
  }
  std::string error =
      fmt::format("HTTP {}: {}", status, utf8::take_code_points(text.take(), kMaxErrorBodyChars));
  finish_fields("custom provider stream failed", log::Level::Warn);
  send_event("error", status, std::nullopt, error);
  return fail(std::move(error));
}

}  // namespace velmora::http_bridge
