#include "shell/headless/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/app_config.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "shell/core/asset_protocol.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/page_protocol.hpp"
#include "shell/core/scheme_reply.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/headless_platform.hpp"
#include "shell/headless/headless_window.hpp"
#include "shell/headless/limits.hpp"
#include "shell/loopback_http/server.hpp"
#include "shell/page_scripts/global_scripts.hpp"
#include "shell/page_scripts/scripts.hpp"
#include "util/json_writing.hpp"
#include "util/percent.hpp"
#include "util/secret.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

using http1::Reply;
using http1::Request;
using http1::Responder;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "velmora_lib::shell::headless";
constexpr std::string_view kCookie = "velmora_token";
// A silent event stream gets a comment this often, so a dead client is noticed.
constexpr milliseconds kEventPing = std::chrono::seconds(15);

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    while (part.starts_with(' ')) part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Reply json_reply(int status, const Json& value) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.body = dump_json(value);
  return reply;
}

Reply command_error(int status, std::string_view error) {
  return json_reply(status, Json{{"ok", false}, {"error", error}});
}

constexpr std::string_view kCommandPrefix = "/__ipc/";

bool is_command(const http1::RequestHead& request) {
  return request.method == "POST" && request.path.starts_with(kCommandPrefix);
}

// The command that a command request names (`is_command`).
std::string command_name(const http1::RequestHead& request) {
  return percent_decode(std::string_view(request.path).substr(kCommandPrefix.size()));
}

// An answer read from its parts in turn, a piece at a time as it is sent.
class PartsAnswerBody : public http1::BodySource {
 public:
  explicit PartsAnswerBody(std::vector<std::string> parts) : parts_(std::move(parts)) {
    for (const auto& part : parts_) length_ += part.size();
  }
  std::uint64_t length() const override { return length_; }
  std::expected<std::string, std::string> read(std::uint64_t offset,
                                               std::size_t max) const override {
    std::string piece;
    piece.reserve(std::min<std::uint64_t>(max, length_ - std::min(offset, length_)));
    for (const std::string& part : parts_) {
      if (piece.size() == max) break;
      if (offset >= part.size()) {
        offset -= part.size();
        continue;
      }
      piece.append(part, offset, max - piece.size());
      offset = 0;
    }
    return piece;
  }

 private:
  std::vector<std::string> parts_;
  std::uint64_t length_ = 0;
};

bool is_large_text(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().size() >= kStreamedTextBytes;
}

// {"ok":true,"value":<value>} in parts, when the value is a large text or an object with large
// texts among its members (a media data URL, the text of a streamed reply): each such text as
// the JSON writer writes it, made in its own storage, and the writer's text around them. Nothing
// for any other value.
std::optional<std::vector<std::string>> answer_parts(Json& value) {
  const bool object = value.is_object() && std::any_of(value.begin(), value.end(), is_large_text);
  if (!object && !is_large_text(value)) return std::nullopt;
  std::vector<std::string> parts{R"({"ok":true,"value":)"};
  auto write = [&parts](Json& member) {
    auto& text = member.get_ref<std::string&>();
    if (!is_large_text(member) || !utf8::is_valid(text)) {
      parts.back() += dump_json(member);
      return;
    }
    parts.back() += '"';
    parts.push_back(json_string_contents(std::move(text)));
    parts.emplace_back("\"");
  };
  if (object) {
    parts.back() += '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) parts.back() += ',';
      parts.back() += dump_json(Json(it.key()));
      parts.back() += ':';
      if (it.value().is_string())
        write(it.value());
      else
        parts.back() += dump_json(it.value());
    }
    parts.back() += '}';
  } else {
    write(value);
  }
  parts.back() += '}';
  return parts;
}

// The answer of a command. A large text that it holds is sent from the text itself, so the answer
// costs the text once and not twice.
Reply command_answer(bool ok, Json value) {
  if (ok) {
    if (auto parts = answer_parts(value)) {
      Reply reply;
      reply.content_type = "application/json";
      reply.headers.emplace_back("Cache-Control", "no-store");
      reply.source = std::make_shared<const PartsAnswerBody>(std::move(*parts));
      return reply;
    }
  }
  return json_reply(200, ok ? Json{{"ok", true}, {"value", std::move(value)}}
                            : Json{{"ok", false}, {"error", std::move(value)}});
}

// The page's bridge must run before its own scripts: a classic script at the top of <head>.
std::string with_bridge(std::string html) {
  constexpr std::string_view tag = R"(<script src="/__shell/init.js"></script>)";
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto head = lower.find("<head");
  if (head != std::string::npos) {
    auto close = lower.find('>', head);
    if (close != std::string::npos) return html.insert(close + 1, tag);
  }
  return std::string(tag) + html;
}

std::string page_scripts() {
  std::string scripts = bridge_script(BridgeTransport::Http);
  for (auto script : global_interface_scripts()) {
    scripts += script;
    scripts += '\n';
  }
  return scripts;
}

// GET /__events: one subscription to the shell's events, written as server-sent events.
class EventFrames : public http1::ReplyStream {
 public:
  explicit EventFrames(EventStream& events) : events_(events) {}

  void opened(std::function<void()> more) override {
    subscription_ = events_.subscribe(std::move(more));
  }
  // A batch of the queued events at a time, so what is being written costs a batch besides the
  // queue and not the queue twice over; the transport takes the next once this one is written.
  std::string take(bool& ended) override {
    std::string frames;
    if (!subscription_) return frames;
    auto messages = subscription_->take(ended, kEventFrameBatchBytes);
    std::size_t size = 0;
    for (const auto& m : messages) size += m.size() + 8;
    frames.reserve(size);
    for (const auto& m : messages) {
      frames += "data: ";
      frames += m;
      frames += "\n\n";
    }
    return frames;
  }
  void written() override {
    if (subscription_) subscription_->written();
  }
  bool cut() override { return subscription_ && subscription_->overflowed(); }
  void closed() override {
    if (subscription_) events_.unsubscribe(subscription_);
    subscription_.reset();
  }

 private:
  EventStream& events_;
  std::shared_ptr<EventStream::Subscription> subscription_;
};

}  // namespace

// The routes of the headless shell on the loopback transport.
class HeadlessServer::Impl : public http1::Handler {
 public:
  Impl(ShellCore& core, HeadlessPlatform& platform, std::string token, HeadlessServerLimits limits)
      : core_(core),
        platform_(platform),
        token_(std::move(token)),
        limits_(limits),
        server_(*this, http1::ServerLimits{
                           .header_deadline = limits.header_deadline,
                           .idle_timeout = limits.idle_timeout,
                           .body_stall_timeout = limits.body_stall_timeout,
                           .body_grace = limits.body_grace,
                           .body_minimum_rate = limits.body_minimum_rate,
                           .body_rate_start = limits.body_rate_start,
                           .body_rate_window = limits.body_rate_window,
                           .stream_stall_timeout = limits.stream_stall_timeout,
                           .max_unproven_connections = limits.max_unproven_connections,
                           .max_connections_awaiting_body = limits.max_connections_awaiting_body,
                           .max_request_body = limits.max_request_body,
                           .max_bodies_in_flight = limits.max_bodies_in_flight}) {}

  std::optional<Reply> admit(const http1::RequestHead& request, http1::Fields& fields) override;
  // A command holds the application's end from its head until its answer has been written.
  std::shared_ptr<void> hold_admitted(const http1::RequestHead& request) override {
    if (!is_command(request)) return nullptr;
    return std::make_shared<SettlingWork::Hold>(core_.executor().settling().hold(
        fmt::format("the page's call of {}, from its request to its answer",
                    SettlingWork::shown(command_name(request)))));
  }
  void serve(Request request, Responder responder) override;
  // Command clients read the body refusals as command answers.
  Reply refusal(int status, std::string_view reason) override {
    if (status == 413 || status == 503) return command_error(status, reason);
    return http1::text_reply(status, reason, true);
  }
  void body_failed(std::string_view why) override {
    log::error(kTarget, "reading an asset body failed: {}", why);
  }

  http1::Server& server() { return server_; }
  void stop() {
    platform_.event_stream().close();
    server_.stop();
  }
  const std::string& token() const { return token_; }

 private:
  void run_command(Request request, Responder responder);
  void page_load(const Request& request, const Responder& responder);
  void list_windows(const Responder& responder);
  void serve_asset(const http1::RequestHead& request, const Responder& responder);
  void serve_page(const std::string& path, const Responder& responder);

  ShellCore& core_;
  HeadlessPlatform& platform_;
  const std::string token_;
  const HeadlessServerLimits limits_;
  http1::Server server_;  // last: stopped and destroyed before the members above
};

std::optional<Reply> HeadlessServer::Impl::admit(const http1::RequestHead& request,
                                                 http1::Fields& fields) {
  const int port = server_.port();
  const std::string host = request.header_or_empty("host");
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))
    return http1::text_reply(403, "foreign host", true);
  if (auto origin = request.header("origin"); origin && *origin != "http://" + host)
    return http1::text_reply(403, "foreign origin", true);
  std::string auth = request.header_or_empty("authorization");
  bool ok = auth.starts_with("Bearer ") && same_secret(std::string_view(auth).substr(7), token_);
  if (!ok)
    ok = same_secret(cookie_value(request.header_or_empty("cookie"), kCookie).value_or(""), token_);
  if (!ok && (request.method == "GET" || request.method == "HEAD")) {
    if (auto given = request.query_parameter("token"); given && same_secret(*given, token_)) {
      ok = true;
      fields.emplace_back("Set-Cookie",
                          fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token_));
    }
  }
  if (!ok) return http1::text_reply(403, "missing or wrong access token", true);
  // What was sent before the close still runs; what comes after it is refused.
  if (is_command(request) && core_.closing()) return command_error(503, ShellCore::kClosingRefusal);
  return std::nullopt;
}

void HeadlessServer::Impl::serve(Request request, Responder responder) {
  const std::string& path = request.head.path;
  const std::string& method = request.head.method;
  const bool get = method == "GET" || method == "HEAD";
  if (method == "POST" && path.starts_with(kCommandPrefix) && path.size() > kCommandPrefix.size())
    return run_command(std::move(request), std::move(responder));
  if (method == "POST" && path == "/__page-load") return page_load(request, responder);
  if (!get) return responder.reply(http1::text_reply(404, "not found"));
  if (path == "/__events")
    return responder.stream(Reply{.content_type = "text/event-stream",
                                  .headers = {{"Cache-Control", "no-store"}},
                                  .body = ": stream open\n\n"},
                            std::make_shared<EventFrames>(platform_.event_stream()),
                            http1::KeepAlive{.text = ": keep-alive\n\n", .every = kEventPing});
  if (path == "/__windows") return list_windows(responder);
  if (path == "/__recorded") return responder.reply(json_reply(200, platform_.recorded()));
  if (path == "/__shell/init.js") {
    Reply reply;
    reply.content_type = "text/javascript";
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.body = page_scripts();
    return responder.reply(std::move(reply));
  }
  if (path.starts_with("/asset/")) return serve_asset(request.head, responder);
  if (path.starts_with("/__")) return responder.reply(http1::text_reply(404, "not found"));
  serve_page(path, responder);
}

void HeadlessServer::Impl::serve_asset(const http1::RequestHead& request,
                                       const Responder& responder) {
  const auto& security = core_.context().config.security;
  if (!security.asset_protocol_enabled)
    return responder.reply(http1::text_reply(403, "the asset access is off"));
  std::optional<std::string> range;
  if (auto r = request.header("range")) range = std::string(*r);
  std::string url_path = request.path.substr(std::string_view("/asset").size());
  std::string origin = "http://" + request.header_or_empty("host");
  ShellCore& core = core_;
  responder.work([&core, responder, range = std::move(range), url_path = std::move(url_path),
                  origin = std::move(origin)] {
    const auto& security = core.context().config.security;
    AssetScope scope(security.asset_scope, core.paths());
    responder.reply(scheme_reply(serve_local_asset(scope, url_path, range, origin)));
  });
}

void HeadlessServer::Impl::serve_page(const std::string& path, const Responder& responder) {
  ShellCore& core = core_;
  responder.work([&core, responder, path] {
    SchemeResponse page = serve_packaged_page(*core.context().assets, path);
    page.headers = {{"Cache-Control", "no-store"}};
    if (page.content_type == "text/html") page.body = with_bridge(std::move(page.body));
    responder.reply(scheme_reply(std::move(page)));
  });
}

void HeadlessServer::Impl::list_windows(const Responder& responder) {
  ShellCore& core = core_;
  bool posted = core.loop().post([&core, responder] {
    Json windows = Json::array();
    for (const auto& w : core.windows())
      if (auto* headless = dynamic_cast<HeadlessWindow*>(w.get()))
        if (auto described = headless->describe()) windows.push_back(std::move(*described));
    responder.reply(json_reply(200, windows));
  });
  if (!posted)
    responder.reply(json_reply(503, Json{{"error", std::string(EventLoop::kNotRunning)}}));
}

void HeadlessServer::Impl::page_load(const Request& request, const Responder& responder) {
  std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  auto json = parse_json(text);
  std::string event = json && json->is_object() && json->value("event", Json()).is_string()
                          ? (*json)["event"].get<std::string>()
                          : "";
  if (event != "started" && event != "finished")
    return responder.reply(command_error(400, "event must be \"started\" or \"finished\""));
  PageLoadEvent load = event == "started" ? PageLoadEvent::Started : PageLoadEvent::Finished;
  ShellCore& core = core_;
  core.loop().post([&core, load] { core.page_load("main", load); });
  responder.reply(json_reply(200, Json{{"ok", true}}));
}

void HeadlessServer::Impl::run_command(Request request, Responder responder) {
  responder.reply_by(limits_.command_deadline, command_error(503, "timed out"));
  Invocation invocation;
  invocation.command = command_name(request.head);
  invocation.page_url = request.head.header_or_empty("referer");
  const bool bytes =
      request.head.header_or_empty("content-type").starts_with("application/octet-stream");
  const bool inline_parse = request.body.size() <= kMaxInlineParseBytes;
  ShellCore& core = core_;
  auto task = [&core, responder, bytes, body = std::move(request.body),
               reservation = std::move(request.reservation),
               invocation = std::move(invocation)]() mutable {
    if (bytes) {
      invocation.body = std::move(body);
    } else if (body.empty()) {
      invocation.body = Json::object();
    } else {
      // Byte-list arguments are read straight into bytes: a large image costs its own size, not
      // a JSON value per byte.
      auto json = parse_json_text(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
          JsonParseOptions{.byte_array_members = core.byte_arguments(invocation.command)});
      ByteBody().swap(body);
      if (!json && json.error().fault == JsonParseFault::TooLarge)
        return responder.reply(
            command_error(413, "the request body is too large to read: " + json.error().message));
      if (!json) return responder.reply(command_error(400, "the request body is not JSON"));
      invocation.body = std::move(*json);
    }
    // The reservation lasts as long as the reply channel, that is as long as the invocation.
    invocation.reply = ReplyChannel([responder, reservation](bool ok, Json value) {
      responder.reply(command_answer(ok, std::move(value)));
    });
    // While the application runs, an application command is queued from here, without a hop
    // through the loop thread.
    if (ShellCore::routes_from_any_thread(invocation.command) && core.loop().running())
      return core.invoke(std::move(invocation));
    if (!core.loop().post([&core, invocation = std::move(invocation)]() mutable {
          core.invoke(std::move(invocation));
        }))
      responder.reply(command_error(503, "the application is shutting down"));
  };
  if (inline_parse)
    task();
  else
    responder.work(std::move(task));
}

HeadlessServer::HeadlessServer(ShellCore& core, HeadlessPlatform& platform, std::string token,
                               HeadlessServerLimits limits)
    : impl_(std::make_unique<Impl>(core, platform, std::move(token), limits)) {}

HeadlessServer::~HeadlessServer() {
  stop();
}

std::expected<int, std::string> HeadlessServer::bind(int port) {
  return impl_->server().bind(port);
}

void HeadlessServer::start() {
  impl_->server().start();
}

void HeadlessServer::stop() {
  impl_->stop();
}

int HeadlessServer::port() const {
  return impl_->server().port();
}

std::string HeadlessServer::start_url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", port(), impl_->token());
}

}  // namespace velmora
