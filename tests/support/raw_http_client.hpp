#pragma once
// A blocking loopback HTTP/1.1 client that writes exactly the bytes it is given and reads answers
// with a Content-Length body off one kept-alive connection. Tests use it to send what a browser
// never would; the benchmarks use it so both servers they compare see the same client.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class RawHttpClient {
 public:
  explicit RawHttpClient(int port,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  ~RawHttpClient();
  RawHttpClient(RawHttpClient&& other) noexcept;
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;
  RawHttpClient& operator=(RawHttpClient&&) = delete;

  bool connected() const { return connected_; }
  // The client's own port, by which the server's end of the connection is found.
  int local_port() const;

  // Writes all of `data`; false when the connection is gone.
  bool send(std::string_view data);

  // One answer with a Content-Length body; nothing when the connection ended or timed out first.
  std::optional<HttpAnswer> read_answer();

  // Sends `request` and reads one answer; false when either side failed.
  bool round_trip(std::string_view request);

  // Reads until `text` has arrived (kept in the buffer); false when the connection ended first.
  bool wait_for(std::string_view text);
  const std::string& buffered() const { return in_; }

  // The server ended the connection (end of stream or reset) within the receive time-out.
  bool ended_by_server();
  // The server ended the connection within `wait`; what it sent meanwhile is kept in the buffer.
  bool ended_within(std::chrono::milliseconds wait);
  // Reads and drops what is still on its way until the server ends the connection; false when a
  // read times out first. `dropped` counts the bytes read.
  bool read_to_end(std::size_t* dropped = nullptr);

 private:
  bool fill();

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

}  // namespace velmora::test
