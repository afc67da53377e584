#include "support/mock_http.hpp"

#include <httplib.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace velmora::test {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Pseudo-headers that httplib adds to every request.
bool is_connection_info(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

Json pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json out = Json::array();
  for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
  return out;
}

}  // namespace

MockReply MockReply::json(int status, const Json& body) {
  MockReply r;
  r.status = status;
  r.body = dump_json(body);
  return r;
}

MockReply MockReply::text(int status, std::string body) {
  MockReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

std::expected<MockReply, std::string> MockReply::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("a reply must be an object");
  MockReply r;
  if (auto it = value.find("status"); it != value.end()) {
    if (!it->is_number_integer()) return std::unexpected("status must be an integer");
    r.status = it->get<int>();
  }
  if (auto it = value.find("json"); it != value.end()) {
    r.body = dump_json(*it);
  } else if (auto body = value.find("body"); body != value.end()) {
    if (!body->is_string()) return std::unexpected("body must be a string (use json for a value)");
    r.body = body->get<std::string>();
  }
  if (auto it = value.find("content_type"); it != value.end() && it->is_string())
    r.content_type = it->get<std::string>();
  if (auto it = value.find("headers"); it != value.end() && it->is_object())
    for (auto h = it->begin(); h != it->end(); ++h)
      if (h.value().is_string()) r.headers.emplace_back(h.key(), h.value().get<std::string>());
  if (auto it = value.find("delay_ms"); it != value.end()) {
    if (!it->is_number_unsigned())
      return std::unexpected("delay_ms must be a non-negative integer");
    r.delay = std::chrono::milliseconds(it->get<std::uint64_t>());
  }
  if (auto it = value.find("hold"); it != value.end()) {
    if (!it->is_string() || it->get<std::string>().empty())
      return std::unexpected("hold must be a name");
    r.hold = it->get<std::string>();
  }
  return r;
}

std::optional<std::string> MockRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

Json MockRequest::to_json() const {
  Json out = Json::object();
  out["method"] = method;
  out["path"] = path;
  out["query"] = query;
  out["headers"] = pairs_to_json(headers);
  out["body"] = body;
  Json parts_json = Json::array();
  for (const auto& part : parts) {
    Json p = Json::object();
    p["name"] = part.name;
    p["filename"] = part.filename ? Json(*part.filename) : Json(nullptr);
    p["content_type"] = part.content_type ? Json(*part.content_type) : Json(nullptr);
    if (utf8::is_valid(part.data))
      p["data"] = part.data;
    else
      p["data_base64"] = base64::encode(part.data);
    parts_json.push_back(std::move(p));
  }
  out["parts"] = std::move(parts_json);
  return out;
}

MockHttpServer::MockHttpServer(int port, std::string host)
    : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
  server_->set_keep_alive_timeout(1);
  auto handle = [this](const httplib::Request& req, httplib::Response& res, std::string body,
                       std::vector<MockPart> parts) {
    MockRequest captured;
    captured.method = req.method;
    auto question = req.target.find('?');
    captured.path = req.target.substr(0, question);
    if (question != std::string::npos) captured.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers)
      if (!is_connection_info(name)) captured.headers.emplace_back(lower_ascii(name), value);
    captured.body = std::move(body);
    captured.parts = std::move(parts);

    int status = 404;
    std::string reply_body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t chunk_bytes = 0;
    if (!serve_control(captured, status, reply_body))
      serve(captured, status, reply_body, content_type, headers, chunk_bytes);
    res.status = status;
    for (auto& [name, value] : headers) res.set_header(name, value);
    if (chunk_bytes == 0) {
      if (content_type.empty())
        res.body = std::move(reply_body);  // a reply without Content-Type
      else
        res.set_content(reply_body, content_type);
      return;
    }
    auto shared = std::make_shared<std::string>(std::move(reply_body));
    res.set_chunked_content_provider(
        content_type, [shared, chunk_bytes](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= shared->size()) {
            sink.done();
            return true;
          }
          std::size_t n = std::min(chunk_bytes, shared->size() - offset);
          return sink.write(shared->data() + offset, n);
        });
  };
  auto with_body = [handle](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    std::vector<MockPart> parts;
    if (req.is_multipart_form_data()) {
      // httplib hands multipart bodies over part by part only.
      reader(
          [&](const httplib::MultipartFormData& header) {
            MockPart part;
            part.name = header.name;
            if (!header.filename.empty()) part.filename = header.filename;
            if (!header.content_type.empty()) part.content_type = header.content_type;
            parts.push_back(std::move(part));
            return true;
          },
          [&](const char* data, std::size_t size) {
            parts.back().data.append(data, size);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
    }
    handle(req, res, std::move(body), std::move(parts));
  };
  auto without_body = [handle](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, req.body, {});
  };
  const std::string any = ".*";
  server_->Get(any, without_body);
  server_->Options(any, without_body);
  server_->Post(any, with_body);
  server_->Put(any, with_body);
  server_->Patch(any, with_body);
  server_->Delete(any, with_body);

  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else if (server_->bind_to_port(host_, port)) {
    port_ = port;
  }
  if (port_ <= 0)
    throw std::runtime_error(fmt::format("mock HTTP server could not bind port {}", port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the server runs, so a quick stop would wait forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MockHttpServer::~MockHttpServer() {
  stop();
}

void MockHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string MockHttpServer::origin() const {
  return fmt::format("http://{}:{}", host_, port_);
}

void MockHttpServer::enqueue(std::string method, std::string path, MockReply reply) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + path].replies.push_back(std::move(reply));
}

std::expected<void, std::string> MockHttpServer::load_script(const Json& script) {
  if (!script.is_object() || !script.contains("routes") || !script["routes"].is_array())
    return std::unexpected("a script is an object with a routes array");
  for (const auto& route : script["routes"]) {
    if (!route.is_object() || !route.value("method", Json()).is_string() ||
        !route.value("path", Json()).is_string() || !route.value("replies", Json()).is_array())
      return std::unexpected("a route has a method, a path and a replies array");
    for (const auto& reply_json : route["replies"]) {
      auto reply = MockReply::from_json(reply_json);
      if (!reply) return std::unexpected(reply.error());
      enqueue(route["method"].get<std::string>(), route["path"].get<std::string>(),
              std::move(*reply));
    }
  }
  return {};
}

std::vector<MockRequest> MockHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t MockHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool MockHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void MockHttpServer::reset() {
  std::lock_guard lock(mutex_);
  routes_.clear();
  requests_.clear();
}

void MockHttpServer::release(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    released_.insert(name);
  }
  changed_.notify_all();
}

void MockHttpServer::on_request(std::function<void(const MockRequest&)> callback) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(callback);
}

void MockHttpServer::enable_control_endpoints() {
  std::lock_guard lock(mutex_);
  control_endpoints_ = true;
}

bool MockHttpServer::serve_control(const MockRequest& request, int& status, std::string& body) {
  {
    std::lock_guard lock(mutex_);
    if (!control_endpoints_ || !request.path.starts_with("/__mock/")) return false;
  }
  status = 200;
  body = "null";
  if (request.method == "GET" && request.path == "/__mock/requests") {
    Json list = Json::array();
    for (const auto& r : requests()) list.push_back(r.to_json());
    body = dump_json(list);
  } else if (request.method == "POST" && request.path == "/__mock/script") {
    auto script = parse_json(request.body);
    auto loaded =
        script ? load_script(*script) : std::unexpected(std::string("the script is not JSON"));
    if (!loaded) {
      status = 400;
      body = dump_json(Json{{"error", loaded.error()}});
    }
  } else if (request.method == "POST" && request.path == "/__mock/release") {
    auto named = parse_json(request.body);
    if (named && named->is_object() && named->value("hold", Json()).is_string()) {
      release((*named)["hold"].get<std::string>());
    } else {
      status = 400;
      body = dump_json(Json{{"error", "a release is {\"hold\":\"name\"}"}});
    }
  } else if (request.method == "POST" && request.path == "/__mock/reset") {
    reset();
  } else {
    status = 404;
    body = dump_json(Json{{"error", "unknown control endpoint"}});
  }
  return true;
}

void MockHttpServer::serve(const MockRequest& request, int& status, std::string& body,
                           std::string& content_type,
                           std::vector<std::pair<std::string, std::string>>& headers,
                           std::size_t& chunk_bytes) {
  std::optional<MockReply> reply;
  std::function<void(const MockRequest&)> callback;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    callback = on_request_;
    auto it = routes_.find(request.method + " " + request.path);
    if (it != routes_.end() && !it->second.replies.empty()) {
      auto& queue = it->second.replies;
      reply = queue.front();
      if (queue.size() > 1) queue.pop_front();
    }
  }
  changed_.notify_all();
  if (callback) callback(request);

  if (!reply) {
    status = 404;
    body = dump_json(
        Json{{"error", fmt::format("no scripted reply for {} {}", request.method, request.path)}});
    return;
  }
  if (!reply->hold.empty()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || released_.contains(reply->hold); });
  }
  if (reply->delay.count() > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, reply->delay, [this] { return stopping_; });
  }
  status = reply->status;
  body = std::move(reply->body);
  content_type = std::move(reply->content_type);
  headers = std::move(reply->headers);
  chunk_bytes = reply->chunk_bytes;
}

}  // namespace velmora::test
