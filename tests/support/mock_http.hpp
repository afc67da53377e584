#pragma once
// A scripted HTTP server on 127.0.0.1 that stands in for an outside service in tests.
//
// Replies are queued per route (method and path): each request takes the next reply of its
// route, and the last reply of a queue answers every later request. A route without replies
// answers 404. Every request is captured: method, path, raw query, headers (names lower-cased),
// raw body or, for multipart/form-data, the parts in the order they were sent.
//
// The same server runs as the executable `mock_http_server` for end-to-end tests, scripted by a
// JSON file and by its control endpoints (see enable_control_endpoints).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace httplib {
class Server;
}

namespace velmora::test {

struct MockReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before anything is sent (a stalled service); cut short when the server stops.
  std::chrono::milliseconds delay{0};
  // When not empty, the reply waits (before its delay) until the test releases this name, so that
  // a test orders what happens meanwhile by its own steps instead of by a delay's length.
  std::string hold;
  // Sent with chunked transfer encoding (no Content-Length) in pieces of this many bytes.
  std::size_t chunk_bytes = 0;

  static MockReply json(int status, const Json& body);
  static MockReply text(int status, std::string body);
  MockReply& delayed(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }

  // {"status":200, "body":"text" | "json":value, "content_type":..., "headers":{...}, "delay_ms":0,
  //  "hold":"name"}
  static std::expected<MockReply, std::string> from_json(const Json& value);
};

struct MockPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;  // nothing when the part has no Content-Type line
  std::string data;
};

struct MockRequest {
  std::string method;
  std::string path;
  std::string query;                                         // the raw text after "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, sorted by name
  std::string body;                                          // empty for multipart/form-data
  std::vector<MockPart> parts;  // the parts of a multipart/form-data body

  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  Json to_json() const;
};

class MockHttpServer {
 public:
  // Listens on `host` (a loopback address, or one the test's own network namespace owns) at
  // `port` (0: a free port chosen by the system).
  explicit MockHttpServer(int port = 0, std::string host = "127.0.0.1");
  ~MockHttpServer();
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port>"
  std::string origin() const;

  void enqueue(std::string method, std::string path, MockReply reply);
  // {"routes":[{"method":"POST","path":"/x","replies":[<reply>, ...]}, ...]}
  std::expected<void, std::string> load_script(const Json& script);

  std::vector<MockRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Forgets the scripted replies and the captured requests.
  void reset();
  // Lets every reply held under `name` go, now and later.
  void release(const std::string& name);

  // Called with every captured request (the executable writes them to its log).
  void on_request(std::function<void(const MockRequest&)> callback);

  // Serves GET /__mock/requests (the captured requests as a JSON array), POST /__mock/script (a
  // script as for load_script), POST /__mock/release ({"hold":"name"}, as release) and POST
  // /__mock/reset. These requests are not captured.
  void enable_control_endpoints();

  // Ends every waiting reply at once and stops serving; the destructor does it too.
  void stop();

 private:
  struct Route {
    std::deque<MockReply> replies;
  };
  void serve(const MockRequest& request, int& status, std::string& body, std::string& content_type,
             std::vector<std::pair<std::string, std::string>>& headers, std::size_t& chunk_bytes);
  bool serve_control(const MockRequest& request, int& status, std::string& body);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
  bool control_endpoints_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::set<std::string> released_;
  std::vector<MockRequest> requests_;
  std::function<void(const MockRequest&)> on_request_;
};

}  // namespace velmora::test
