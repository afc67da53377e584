#pragma once
// One line of newline-delimited JSON at a time from an agent's output, a bridge or a broker
// connection, under the 262,144-byte record limit (line end included). The limit is checked as
// bytes arrive, so an endless line never holds more than that in memory.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "commands/external_agent/protocol/jsonl_buffer.hpp"
#include "util/async.hpp"

namespace velmora::agent {

// A buffered reader over any Asio stream with async_read_some (a pipe, a socket). The stream
// must outlive the reader.
template <class Stream>
class JsonlReader {
 public:
  explicit JsonlReader(Stream& stream, std::size_t buffer_bytes = 8192,
                       std::size_t max_record_bytes = kMaxJsonlRecordBytes)
      : stream_(stream), buffer_(buffer_bytes, max_record_bytes) {}

  // The next record without its line end (UTF-16 refused, a UTF-8 byte-order mark dropped),
  // nothing at the end of the input, or a protocol_error when the record is too long or the read
  // fails. After an error the rest of that line stays unread; callers stop reading then.
  async::Task<JsonlRecord> read_record() {
    for (;;) {
      if (buffer_.needs_input()) {
        auto space = buffer_.space();
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(space.data(), space.size()),
                                                        async::use_tuple);
        if (n == 0) {
          if (ec && ec != asio::error::eof) co_return JsonlLineBuffer::read_failed(ec.message());
          co_return buffer_.at_end();
        }
        buffer_.filled(n);
      }
      if (auto done = buffer_.take()) co_return std::move(*done);
    }
  }

 private:
  Stream& stream_;
  JsonlLineBuffer buffer_;
};

// read_jsonl_record(reader): the next record of a JsonlReader.
template <class Stream>
async::Task<std::expected<std::optional<std::string>, ExternalAgentError>> read_jsonl_record(
    JsonlReader<Stream>& reader) {
  return reader.read_record();
}

}  // namespace velmora::agent
