#include "shell/headless/http_server.hpp"

#include <openssl/crypto.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "base/app_config.hpp"
#include "base/log.hpp"
#include "shell/core/asset_protocol.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/page_protocol.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/headless_platform.hpp"
#include "shell/headless/headless_window.hpp"
#include "shell/headless/http_request.hpp"
#include "shell/js/global_scripts.hpp"
#include "shell/js/scripts.hpp"
#include "util/percent.hpp"

namespace velmora {
namespace {

using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "velmora_lib::shell::headless";
constexpr std::string_view kCookie = "velmora_token";
// Bytes read from a socket at a time, and the size of one piece of a streamed file body.
constexpr std::size_t kReadPiece = 16 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// A body up to this size is parsed on the I/O thread; a larger one on the worker pool.
constexpr std::size_t kInlineParseBytes = 64 * 1024;
// Threads that read files and parse large bodies.
constexpr int kWorkerThreads = 4;
// Connections waiting to be accepted.
constexpr int kListenBacklog = 1024;
// A silent event stream gets a comment this often, so a dead client is noticed.
constexpr milliseconds kEventPing = std::chrono::seconds(15);
// After a refusal the connection's send side is shut at once; what the client still sends is
// read and dropped for at most this long (and this many bytes) so that it can read the answer.
constexpr milliseconds kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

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

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// One answer: the head's fields and a body held in memory or streamed from a scheme answer.
struct Reply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const SchemeResponse> stream;  // the body, when set
  bool close = false;
};

Reply json_reply(int status, const Json& value) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.body = dump_json(value);
  return reply;
}

Reply text_reply(int status, std::string_view text, bool close = false) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.body = std::string(text) + "\n";
  reply.close = close;
  return reply;
}

Reply scheme_reply(SchemeResponse answer) {
  Reply reply;
  reply.status = answer.status;
  reply.headers = std::move(answer.headers);
  if (answer.body_length() > 0) {
    reply.content_type =
        answer.content_type.empty() ? "application/octet-stream" : answer.content_type;
    reply.stream = std::make_shared<const SchemeResponse>(std::move(answer));
  }
  return reply;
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

// Bytes of a request body counted against the bound of bodies in flight until the last owner
// (the invocation that carries the body) lets go.
class BodyReservation {
 public:
  static std::shared_ptr<BodyReservation> take(
      const std::shared_ptr<std::atomic<std::uint64_t>>& used, std::uint64_t bytes,
      std::uint64_t bound) {
    std::uint64_t now = used->load();
    do {
      if (bytes > bound || now > bound - bytes) return nullptr;
    } while (!used->compare_exchange_weak(now, now + bytes));
    return std::shared_ptr<BodyReservation>(new BodyReservation(used, bytes));
  }
  ~BodyReservation() { used_->fetch_sub(bytes_); }

 private:
  BodyReservation(std::shared_ptr<std::atomic<std::uint64_t>> used, std::uint64_t bytes)
      : used_(std::move(used)), bytes_(bytes) {}
  std::shared_ptr<std::atomic<std::uint64_t>> used_;
  std::uint64_t bytes_;
};

}  // namespace

class Connection;

class HeadlessServer::Impl : public std::enable_shared_from_this<HeadlessServer::Impl> {
 public:
  Impl(ShellCore& core, HeadlessPlatform& platform, std::string token, HeadlessServerLimits limits)
      : core(core), platform(platform), token(std::move(token)), limits(limits) {}

  void accept();
  void add(Connection* c) { connections.insert(c); }
  void remove(Connection* c) { connections.erase(c); }

  ShellCore& core;
  HeadlessPlatform& platform;
  const std::string token;
  const HeadlessServerLimits limits;
  std::shared_ptr<std::atomic<std::uint64_t>> bodies_in_flight =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unordered_set<Connection*> connections;  // I/O thread only
  int port = 0;
  bool stopped = false;

  // Destroyed first: queued handlers (and the connections they hold) go before the members above.
  asio::thread_pool workers{kWorkerThreads};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread io_thread;
};

using Server = HeadlessServer::Impl;

// One client connection. Every member is touched on the I/O thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io), command_timer_(server.io) {}
  ~Connection() { server_.remove(this); }

  void start() {
    server_.add(this);
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    arm(server_.limits.header_deadline);
    read_head();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    auto keep = std::move(held_self_);  // released when this function is done with the members
    if (subscription_) server_.platform.event_stream().unsubscribe(subscription_);
    subscription_.reset();
    asio::error_code ignored;
    ++timer_generation_;
    timer_.cancel();
    command_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The reply of the command that is waiting, unless the deadline answered it already.
  void command_done(std::uint64_t id, Reply reply) {
    if (closed_ || id != pending_command_) return;
    pending_command_ = 0;
    command_timer_.cancel();
    respond(std::move(reply));
  }

  // From a worker or the loop: the answer of a request that was prepared off the I/O thread.
  void prepared(Reply reply) {
    held_self_.reset();
    if (!closed_) respond(std::move(reply));
  }

  void events_ready() {
    if (!closed_ && streaming_) pump_events();
  }

 private:
  // Closes the connection when `after` passes before the timer is armed again or cancelled.
  void arm(milliseconds after) {
    when_timer(after, [](Connection& self) { self.close(); });
  }

  // Runs `then` after `after` unless the timer is set again or stopped first. A wait that has
  // already ended but not yet run is recognised by its generation.
  template <class F>
  void when_timer(milliseconds after, F then) {
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_after(after);
    timer_.async_wait([weak = weak_from_this(), generation, then](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_ || self->timer_generation_ != generation) return;
      then(*self);
    });
  }

  void stop_timer() {
    ++timer_generation_;
    timer_.cancel();
  }

  void read_head() {
    if (closed_) return;
    if (auto end = http1::find_head_end(in_)) {
      stop_timer();
      std::string head = in_.substr(0, *end);
      in_.erase(0, *end);
      handle_head(head);
      return;
    }
    if (in_.size() > http1::kMaxRequestHeadBytes) {
      refuse(text_reply(431, "the request head is too large", true));
      return;
    }
    auto buffer = std::make_shared<std::array<char, kReadPiece>>();
    socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                       const asio::error_code& ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      if (self->in_.empty() && self->idle_) {
        // The first byte of the next request: from now on its head has to arrive in time.
        self->idle_ = false;
        self->arm(self->server_.limits.header_deadline);
      }
      self->in_.append(buffer->data(), n);
      self->read_head();
    });
  }

  bool authorised(const http1::RequestHead& request, Reply& refusal, std::string& set_cookie) {
    const int port = server_.port;
    const std::string host = request.header_or_empty("host");
    if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) {
      refusal = text_reply(403, "foreign host", true);
      return false;
    }
    if (auto origin = request.header("origin"); origin && *origin != "http://" + host) {
      refusal = text_reply(403, "foreign origin", true);
      return false;
    }
    const std::string& token = server_.token;
    std::string auth = request.header_or_empty("authorization");
    bool ok = auth.starts_with("Bearer ") && same_secret(std::string_view(auth).substr(7), token);
    if (!ok)
      ok =
          same_secret(cookie_value(request.header_or_empty("cookie"), kCookie).value_or(""), token);
    if (!ok && (request.method == "GET" || request.method == "HEAD")) {
      if (auto given = request.query_parameter("token"); given && same_secret(*given, token)) {
        ok = true;
        set_cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token);
      }
    }
    if (!ok) refusal = text_reply(403, "missing or wrong access token", true);
    return ok;
  }

  void handle_head(std::string_view text) {
    head_only_ = false;
    set_cookie_.clear();
    auto parsed = http1::parse_request_head(text);
    if (!parsed) {
      refuse(text_reply(parsed.error().status, parsed.error().reason, true));
      return;
    }
    request_ = std::move(*parsed);
    head_only_ = request_.method == "HEAD";
    Reply refusal;
    if (!authorised(request_, refusal, set_cookie_)) {
      refuse(std::move(refusal));
      return;
    }
    body_.clear();
    reservation_.reset();
    const std::uint64_t declared = request_.content_length.value_or(0);
    if (declared == 0 && !request_.chunked) {
      route();
      return;
    }
    const auto& limits = server_.limits;
    if (declared > limits.max_request_body) {
      refuse(json_reply(413, Json{{"ok", false}, {"error", "the request body is too large"}}));
      return;
    }
    // A chunked body is counted at the largest size it may reach.
    std::uint64_t reserve = request_.chunked ? limits.max_request_body : declared;
    reservation_ =
        BodyReservation::take(server_.bodies_in_flight, reserve, limits.max_bodies_in_flight);
    if (!reservation_) {
      refuse(json_reply(503, Json{{"ok", false}, {"error", "too many request bodies at once"}}));
      return;
    }
    if (request_.expect_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                          if (ec) return self->close();
                          self->start_body();
                        });
      return;
    }
    start_body();
  }

  void start_body() {
    arm(server_.limits.body_stall_timeout);
    if (request_.chunked) {
      read_chunked();
      return;
    }
    const std::size_t length = static_cast<std::size_t>(*request_.content_length);
    const std::size_t buffered = std::min(length, in_.size());
    body_.resize(length);  // the body's one copy; it moves on into the invocation
    std::memcpy(body_.data(), in_.data(), buffered);
    in_.erase(0, buffered);
    read_body(buffered);
  }

  void read_body(std::size_t have) {
    if (have == body_.size()) {
      stop_timer();
      route();
      return;
    }
    std::size_t piece = std::min<std::size_t>(body_.size() - have, 4 * 1024 * 1024);
    socket_.async_read_some(
        asio::buffer(body_.data() + have, piece),
        [self = shared_from_this(), have](const asio::error_code& ec, std::size_t n) {
          if (ec || self->closed_) return self->close();
          self->arm(self->server_.limits.body_stall_timeout);
          self->read_body(have + n);
        });
  }

  void read_chunked() {
    switch (chunked_.feed(in_, body_, server_.limits.max_request_body)) {
      case http1::ChunkedDecoder::Status::Done:
        stop_timer();
        chunked_ = {};
        route();
        return;
      case http1::ChunkedDecoder::Status::Malformed:
        refuse(text_reply(400, "malformed chunked body", true));
        return;
      case http1::ChunkedDecoder::Status::TooLarge:
        refuse(json_reply(413, Json{{"ok", false}, {"error", "the request body is too large"}}));
        return;
      case http1::ChunkedDecoder::Status::NeedMore:
        break;
    }
    auto buffer = std::make_shared<std::array<char, kReadPiece>>();
    socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                       const asio::error_code& ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      self->arm(self->server_.limits.body_stall_timeout);
      self->in_.append(buffer->data(), n);
      self->read_chunked();
    });
  }

  void route() {
    const std::string& path = request_.path;
    const std::string& method = request_.method;
    const bool get = method == "GET" || method == "HEAD";
    if (method == "POST" && path.starts_with("/__ipc/") && path.size() > 7) return run_command();
    if (method == "POST" && path == "/__page-load") return page_load();
    if (!get) return respond(text_reply(404, "not found"));
    if (path == "/__events") return start_events();
    if (path == "/__windows") return list_windows();
    if (path == "/__recorded") return respond(json_reply(200, server_.platform.recorded()));
    if (path == "/__shell/init.js") {
      Reply reply;
      reply.content_type = "text/javascript";
      reply.headers.emplace_back("Cache-Control", "no-store");
      reply.body = page_scripts();
      return respond(std::move(reply));
    }
    if (path.starts_with("/asset/")) return serve_asset();
    if (path.starts_with("/__")) return respond(text_reply(404, "not found"));
    serve_page();
  }

  // Runs `work` on the worker pool and writes the reply it makes.
  template <class F>
  void off_thread(F work) {
    asio::post(server_.workers, [self = shared_from_this(), work = std::move(work)]() mutable {
      Reply reply = work();
      asio::io_context& io = self->server_.io;
      // The connection goes back with the reply: it is only ever released on the I/O thread.
      asio::post(io, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->prepared(std::move(reply));
      });
    });
  }

  void serve_asset() {
    const auto& security = server_.core.context().config.security;
    if (!security.asset_protocol_enabled)
      return respond(text_reply(403, "the asset access is off"));
    std::optional<std::string> range;
    if (auto r = request_.header("range")) range = std::string(*r);
    std::string url_path = request_.path.substr(std::string_view("/asset").size());
    std::string origin = "http://" + request_.header_or_empty("host");
    ShellCore& core = server_.core;
    off_thread([&core, range = std::move(range), url_path = std::move(url_path),
                origin = std::move(origin)] {
      const auto& security = core.context().config.security;
      AssetScope scope(security.asset_scope, core.paths());
      return scheme_reply(serve_local_asset(scope, url_path, range, origin));
    });
  }

  void serve_page() {
    ShellCore& core = server_.core;
    off_thread([&core, path = request_.path] {
      SchemeResponse page = serve_packaged_page(*core.context().assets, path);
      page.headers = {{"Cache-Control", "no-store"}};
      if (page.content_type == "text/html") page.body = with_bridge(std::move(page.body));
      return scheme_reply(std::move(page));
    });
  }

  void list_windows() {
    ShellCore& core = server_.core;
    auto weak_server = server_.weak_from_this();
    auto weak = weak_from_this();
    held_self_ = shared_from_this();  // until the loop's answer is back on the I/O thread
    bool posted = core.loop().post([&core, weak_server, weak] {
      Json windows = Json::array();
      for (const auto& w : core.windows())
        if (auto* headless = dynamic_cast<HeadlessWindow*>(w.get()))
          if (auto described = headless->describe()) windows.push_back(std::move(*described));
      if (auto server = weak_server.lock())
        asio::post(server->io, [weak, reply = json_reply(200, windows)]() mutable {
          if (auto self = weak.lock()) self->prepared(std::move(reply));
        });
    });
    if (!posted) prepared(json_reply(503, Json{{"error", std::string(EventLoop::kNotRunning)}}));
  }

  void page_load() {
    std::string_view text(reinterpret_cast<const char*>(body_.data()), body_.size());
    auto json = parse_json(text);
    body_ = {};
    reservation_.reset();
    std::string event = json && json->is_object() && json->value("event", Json()).is_string()
                            ? (*json)["event"].get<std::string>()
                            : "";
    if (event != "started" && event != "finished")
      return respond(json_reply(
          400, Json{{"ok", false}, {"error", "event must be \"started\" or \"finished\""}}));
    PageLoadEvent load = event == "started" ? PageLoadEvent::Started : PageLoadEvent::Finished;
    ShellCore& core = server_.core;
    core.loop().post([&core, load] { core.page_load("main", load); });
    respond(json_reply(200, Json{{"ok", true}}));
  }

  void run_command() {
    const std::uint64_t id = ++commands_;
    pending_command_ = id;
    command_timer_.expires_after(server_.limits.command_deadline);
    // The wait holds the connection while the command runs (nothing else does meanwhile).
    command_timer_.async_wait([self = shared_from_this(), id](const asio::error_code& ec) {
      if (ec) return;
      self->command_done(id, json_reply(503, Json{{"ok", false}, {"error", "timed out"}}));
    });

    Invocation invocation;
    invocation.command = percent_decode(std::string_view(request_.path).substr(7));
    invocation.page_url = request_.header_or_empty("referer");
    const bool bytes =
        request_.header_or_empty("content-type").starts_with("application/octet-stream");
    const bool inline_parse = body_.size() <= kInlineParseBytes;
    auto task = [weak_server = server_.weak_from_this(), weak = weak_from_this(), id, bytes,
                 body = std::move(body_), reservation = std::move(reservation_),
                 invocation = std::move(invocation)]() mutable {
      auto answer = [weak_server, weak, id](Reply reply) {
        if (auto server = weak_server.lock())
          asio::post(server->io, [weak, id, reply = std::move(reply)]() mutable {
            if (auto self = weak.lock()) self->command_done(id, std::move(reply));
          });
      };
      if (bytes) {
        invocation.body = std::move(body);
      } else if (body.empty()) {
        invocation.body = Json::object();
      } else {
        auto json =
            parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        ByteBody().swap(body);
        if (!json)
          return answer(
              json_reply(400, Json{{"ok", false}, {"error", "the request body is not JSON"}}));
        invocation.body = std::move(*json);
      }
      // The reservation lasts as long as the reply channel, that is as long as the invocation.
      invocation.reply = ReplyChannel([answer, reservation](bool ok, Json value) {
        answer(json_reply(200, ok ? Json{{"ok", true}, {"value", std::move(value)}}
                                  : Json{{"ok", false}, {"error", std::move(value)}}));
      });
      auto server = weak_server.lock();
      if (!server) return;
      ShellCore& core = server->core;
      if (!core.loop().post([&core, invocation = std::move(invocation)]() mutable {
            core.invoke(std::move(invocation));
          }))
        answer(json_reply(503, Json{{"ok", false}, {"error", "the application is shutting down"}}));
    };
    body_ = {};
    if (inline_parse)
      task();
    else
      asio::post(server_.workers, std::move(task));
  }

  void start_events() {
    streaming_ = true;
    auto weak_server = server_.weak_from_this();
    auto weak = weak_from_this();
    subscription_ = server_.platform.event_stream().subscribe([weak_server, weak] {
      if (auto server = weak_server.lock())
        asio::post(server->io, [weak] {
          if (auto self = weak.lock()) self->events_ready();
        });
    });
    stop_timer();
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n: stream open\n\n";
    write_events(std::move(head));
    // The client sends nothing more; a read ends when it goes away.
    auto buffer = std::make_shared<std::array<char, 512>>();
    watch_client(buffer);
  }

  void watch_client(std::shared_ptr<std::array<char, 512>> buffer) {
    socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                       const asio::error_code& ec, std::size_t) {
      if (ec || self->closed_) return self->close();
      self->watch_client(buffer);
    });
  }

  void pump_events() {
    if (writing_) return;
    bool closed = false;
    auto messages = subscription_->take(closed);
    if (messages.empty()) {
      if (closed) close();
      return;
    }
    std::string frames;
    for (const auto& m : messages) frames += "data: " + m + "\n\n";
    write_events(std::move(frames));
  }

  void write_events(std::string frames) {
    writing_ = true;
    auto data = std::make_shared<std::string>(std::move(frames));
    asio::async_write(socket_, asio::buffer(*data),
                      [self = shared_from_this(), data](const asio::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec || self->closed_) return self->close();
                        self->ping_later();
                        self->pump_events();
                      });
  }

  void ping_later() {
    when_timer(kEventPing, [](Connection& self) {
      if (!self.writing_) self.write_events(": keep-alive\n\n");
    });
  }

  // Answers and shuts the connection: its send side at once, the rest when the client has
  // gone or after a short linger, so that a client still sending can read the refusal.
  void refuse(Reply reply) {
    reply.close = true;
    respond(std::move(reply));
  }

  void respond(Reply reply) {
    if (closed_) return;
    const bool close = reply.close || !request_.keep_alive;
    const std::uint64_t length = reply.stream ? reply.stream->body_length() : reply.body.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (!set_cookie_.empty()) head += "Set-Cookie: " + set_cookie_ + "\r\n";
    head += fmt::format("Content-Length: {}\r\n", length);
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    close_after_ = close;
    if (head_only_) {
      send(std::move(head), nullptr, 0);
      return;
    }
    if (!reply.stream) {
      head += reply.body;  // one write for head and body
      send(std::move(head), nullptr, 0);
      return;
    }
    // The first piece of the file goes out with the head.
    read_piece(std::move(head), std::move(reply.stream), 0);
  }

  void read_piece(std::string prefix, std::shared_ptr<const SchemeResponse> body,
                  std::uint64_t offset) {
    asio::post(server_.workers, [self = shared_from_this(), prefix = std::move(prefix),
                                 body = std::move(body), offset]() mutable {
      auto bytes = body->read_body(offset, kChunk);
      asio::io_context& io = self->server_.io;
      asio::post(io, [self = std::move(self), prefix = std::move(prefix), body = std::move(body),
                      offset, bytes = std::move(bytes)]() mutable {
        if (self->closed_) return;
        if (!bytes || bytes->empty()) {
          // The file changed under the answer: its length is promised, so only closing is left.
          log::error(kTarget, "reading an asset body failed: {}",
                     bytes ? "the file is shorter" : bytes.error());
          return self->close();
        }
        std::uint64_t next = offset + bytes->size();
        self->send(prefix + *bytes, next < body->body_length() ? body : nullptr, next);
      });
    });
  }

  // Writes `data`; then the rest of `body` from `offset`, or the next request.
  void send(std::string data, std::shared_ptr<const SchemeResponse> body, std::uint64_t offset) {
    auto buffer = std::make_shared<std::string>(std::move(data));
    asio::async_write(socket_, asio::buffer(*buffer),
                      [self = shared_from_this(), buffer, body = std::move(body), offset](
                          const asio::error_code& ec, std::size_t) mutable {
                        if (ec || self->closed_) return self->close();
                        if (body) return self->read_piece({}, std::move(body), offset);
                        self->finished();
                      });
  }

  void finished() {
    body_ = {};
    reservation_.reset();
    if (close_after_) return linger();
    // Kept alive: the next request may be in the buffer already, else it must come in time.
    idle_ = in_.empty();
    arm(idle_ ? server_.limits.idle_timeout : server_.limits.header_deadline);
    read_head();
  }

  void linger() {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingered_ = 0;
    arm(kLingerTime);
    drain();
  }

  void drain() {
    auto buffer = std::make_shared<std::array<char, kReadPiece>>();
    socket_.async_read_some(asio::buffer(*buffer), [self = shared_from_this(), buffer](
                                                       const asio::error_code& ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->closed_ || self->lingered_ > kLingerBytes) return self->close();
      self->drain();
    });
  }

  Server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;          // head deadline, idle time-out, body stall, linger, ping
  asio::steady_timer command_timer_;  // the deadline of the command waiting for its reply
  std::string in_;                    // received and not yet used
  http1::RequestHead request_;
  http1::ChunkedDecoder chunked_;
  ByteBody body_;
  std::shared_ptr<BodyReservation> reservation_;
  std::string set_cookie_;
  std::uint64_t commands_ = 0, pending_command_ = 0, timer_generation_ = 0;
  std::size_t lingered_ = 0;
  std::shared_ptr<EventStream::Subscription> subscription_;
  std::shared_ptr<Connection> held_self_;  // keeps the connection while the loop prepares a reply
  bool closed_ = false, idle_ = false, head_only_ = false, close_after_ = false;
  bool streaming_ = false, writing_ = false;
};

void HeadlessServer::Impl::accept() {
  acceptor.async_accept(
      [self = shared_from_this()](const asio::error_code& ec, tcp::socket socket) {
        if (self->stopped || !self->acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors, most likely: try again shortly instead of spinning.
          log::warn(kTarget, "accepting a connection failed: {}", ec.message());
          self->accept_retry.expires_after(std::chrono::milliseconds(100));
          self->accept_retry.async_wait([self](const asio::error_code& e) {
            if (!e) self->accept();
          });
          return;
        }
        std::make_shared<Connection>(*self, std::move(socket))->start();
        self->accept();
      });
}

HeadlessServer::HeadlessServer(ShellCore& core, HeadlessPlatform& platform, std::string token,
                               HeadlessServerLimits limits)
    : impl_(std::make_shared<Impl>(core, platform, std::move(token), limits)) {}

HeadlessServer::~HeadlessServer() {
  stop();
}

std::expected<int, std::string> HeadlessServer::bind(int port) {
  asio::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  impl_->port = acceptor.local_endpoint().port();
  return impl_->port;
}

void HeadlessServer::start() {
  impl_->accept();
  impl_->io_thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void HeadlessServer::stop() {
  Impl& impl = *impl_;
  impl.platform.event_stream().close();
  if (impl.io_thread.joinable()) {
    asio::post(impl.io, [&impl] {
      impl.stopped = true;
      asio::error_code ignored;
      impl.acceptor.close(ignored);
      impl.accept_retry.cancel();
      auto open = impl.connections;  // closing removes nothing; the handlers that end do
      for (Connection* c : open) c->close();
      impl.guard.reset();
    });
    impl.io_thread.join();
  }
  impl.workers.join();
}

int HeadlessServer::port() const {
  return impl_->port;
}

std::string HeadlessServer::start_url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token);
}

}  // namespace velmora
