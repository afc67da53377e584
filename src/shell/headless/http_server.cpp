#include "shell/headless/http_server.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <future>

#include "base/app_context.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/js/global_scripts.hpp"
#include "shell/core/asset_protocol.hpp"
#include "shell/core/page_protocol.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/headless_platform.hpp"
#include "shell/headless/headless_window.hpp"
#include "shell/js/scripts.hpp"
#include "util/percent.hpp"

namespace velmora {
namespace {

constexpr std::string_view kCookie = "velmora_token";
constexpr std::size_t kMaxRequestBody = 256u * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string raw_path(const httplib::Request& req) {
  return req.target.substr(0, req.target.find('?'));
}

std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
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

void send_json(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump_json(value), "application/json");
}

void refuse(httplib::Response& res, std::string_view why) {
  res.status = 403;
  res.set_content(std::string(why) + "\n", "text/plain");
}

// Writes a protocol answer. The body goes out through a content provider, so the server neither
// compresses it nor cuts it to the request's ranges again (the answer already honours them).
void send_scheme(const httplib::Request& req, httplib::Response& res, SchemeResponse answer) {
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  const std::uint64_t length = answer.body_length();
  if (length == 0) return;
  auto body = std::make_shared<SchemeResponse>(std::move(answer));
  std::string type = body->content_type.empty() ? "application/octet-stream" : body->content_type;
  res.set_content_provider(static_cast<std::size_t>(length), type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             auto bytes = body->read_body(offset, std::min(length, kChunk));
                             if (!bytes || bytes->empty()) return false;
                             return sink.write(bytes->data(), bytes->size());
                           });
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

}  // namespace

HeadlessServer::HeadlessServer(ShellCore& core, HeadlessPlatform& platform, std::string token)
    : core_(core),
      platform_(platform),
      token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {
  // Every open event stream and every command waiting for its reply holds a worker.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_payload_max_length(kMaxRequestBody);
  install_routes();
}

HeadlessServer::~HeadlessServer() {
  stop();
}

std::expected<int, std::string> HeadlessServer::bind(int port) {
  bool ok = port == 0 ? (port_ = server_->bind_to_any_port("127.0.0.1")) > 0
                      : server_->bind_to_port("127.0.0.1", port);
  if (!ok) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  if (port != 0) port_ = port;
  return port_;
}

void HeadlessServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HeadlessServer::stop() {
  platform_.event_stream().close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HeadlessServer::start_url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_);
}

void HeadlessServer::install_routes() {
  auto& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port_) && host != fmt::format("localhost:{}", port_)) {
      refuse(res, "foreign host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      refuse(res, "foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string auth = req.get_header_value("Authorization");
    bool ok = auth.starts_with("Bearer ") && same_secret(std::string_view(auth).substr(7), token_);
    if (!ok) ok = same_secret(cookie_value(req, kCookie).value_or(""), token_);
    if (!ok && req.method == "GET" && req.has_param("token") &&
        same_secret(req.get_param_value("token"), token_)) {
      ok = true;
      res.set_header("Set-Cookie",
                     fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token_));
    }
    if (!ok) {
      refuse(res, "missing or wrong access token");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Post(R"(/__ipc/.+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string command = percent_decode(raw_path(req).substr(std::string_view("/__ipc/").size()));
    Invocation invocation;
    invocation.command = command;
    invocation.page_url = req.get_header_value("Referer");
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      invocation.body = ByteBody(req.body.begin(), req.body.end());
    } else if (req.body.empty()) {
      invocation.body = Json::object();
    } else if (auto json = parse_json(req.body)) {
      invocation.body = std::move(*json);
    } else {
      send_json(res, 400, Json{{"ok", false}, {"error", "the request body is not JSON"}});
      return;
    }
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    invocation.reply = ReplyChannel([answer](bool ok, Json value) {
      answer->set_value({ok, std::move(value)});
    });
    if (!core_.loop().post([this, invocation = std::move(invocation)]() mutable {
          core_.invoke(std::move(invocation));
        })) {
      send_json(res, 503, Json{{"ok", false}, {"error", "the application is shutting down"}});
      return;
    }
    std::pair<bool, Json> reply;
    try {
      reply = future.get();
    } catch (const std::future_error&) {
      send_json(res, 503, Json{{"ok", false}, {"error", "the application is shutting down"}});
      return;
    }
    auto& [ok, value] = reply;
    send_json(res, 200,
              ok ? Json{{"ok", true}, {"value", std::move(value)}}
                 : Json{{"ok", false}, {"error", std::move(value)}});
  });

  s.Get("/__events", [this](const httplib::Request&, httplib::Response& res) {
    auto subscription = platform_.event_stream().subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscription, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            static constexpr std::string_view open = ": stream open\n\n";
            return sink.write(open.data(), open.size());
          }
          bool closed = false;
          auto message = subscription->next(std::chrono::seconds(15), closed);
          if (message) {
            std::string frame = "data: " + *message + "\n\n";
            return sink.write(frame.data(), frame.size());
          }
          if (closed) {
            sink.done();
            return true;
          }
          static constexpr std::string_view ping = ": keep-alive\n\n";
          return sink.is_writable() && sink.write(ping.data(), ping.size());
        },
        [this, subscription](bool) { platform_.event_stream().unsubscribe(subscription); });
  });

  s.Get("/__windows", [this](const httplib::Request&, httplib::Response& res) {
    auto list = core_.loop().call([this]() -> std::expected<Json, std::string> {
      Json windows = Json::array();
      for (const auto& w : core_.windows())
        if (auto* headless = dynamic_cast<HeadlessWindow*>(w.get())) {
          auto described = headless->describe();
          if (described) windows.push_back(std::move(*described));
        }
      return windows;
    });
    if (!list)
      send_json(res, 503, Json{{"error", list.error()}});
    else
      send_json(res, 200, *list);
  });

  s.Get("/__recorded", [this](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, platform_.recorded());
  });

  s.Post("/__page-load", [this](const httplib::Request& req, httplib::Response& res) {
    auto json = parse_json(req.body);
    std::string event = json && json->is_object() && json->value("event", Json()).is_string()
                            ? (*json)["event"].get<std::string>()
                            : "";
    if (event != "started" && event != "finished") {
      send_json(res, 400,
                Json{{"ok", false}, {"error", "event must be \"started\" or \"finished\""}});
      return;
    }
    PageLoadEvent load = event == "started" ? PageLoadEvent::Started : PageLoadEvent::Finished;
    core_.loop().post([this, load] { core_.page_load("main", load); });
    send_json(res, 200, Json{{"ok", true}});
  });

  s.Get("/__shell/init.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(page_scripts(), "text/javascript");
  });

  s.Get(R"(/asset/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = "http://" + req.get_header_value("Host");
    const auto& security = core_.context().config.security;
    if (!security.asset_protocol_enabled) {
      refuse(res, "the asset access is off");
      return;
    }
    AssetScope scope(security.asset_scope, core_.paths());
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    send_scheme(req, res,
                serve_local_asset(scope, raw_path(req).substr(std::string_view("/asset").size()),
                                  range, origin));
  });

  s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (raw_path(req).starts_with("/__")) {
      res.status = 404;
      return;
    }
    SchemeResponse page = serve_packaged_page(*core_.context().assets, raw_path(req));
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = page.status;
    res.set_header("Cache-Control", "no-store");
    if (page.content_type == "text/html") page.body = with_bridge(std::move(page.body));
    res.set_content(std::move(page.body), page.content_type);
  });
}

}  // namespace velmora
