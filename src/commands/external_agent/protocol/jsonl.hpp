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

#include "commands/external_agent/protocol/guards.hpp"
#include "util/async.hpp"

namespace velmora::agent {

// A buffered reader over any Asio stream with async_read_some (a pipe, a socket). The stream
// must outlive the reader.
template <class Stream>
class JsonlReader {
 public:
  explicit JsonlReader(Stream& stream, std::size_t buffer_bytes = 8192)
      : stream_(stream), buffer_(buffer_bytes) {}

  // The next record without its line end (UTF-16 refused, a UTF-8 byte-order mark dropped),
  // nothing at the end of the input, or a protocol_error when the record is too long or the read
  // fails. After an error the rest of that line stays unread; callers stop reading then.
  async::Task<std::expected<std::optional<std::string>, ExternalAgentError>> read_record() {
    std::string record;
    for (;;) {
      if (begin_ == end_) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), async::use_tuple);
        begin_ = 0;
        end_ = n;
        if (n == 0) {
          if (ec && ec != asio::error::eof)
            co_return std::unexpected(agent_error(AgentErrorCode::ProtocolError,
                                                  "Failed to read Agent output: " + ec.message()));
          if (record.empty()) co_return std::optional<std::string>{};
          auto finished = reject_utf16_output(std::move(record));
          if (!finished) co_return std::unexpected(finished.error());
          co_return std::optional<std::string>(std::move(*finished));
        }
      }
      std::size_t take = end_ - begin_;
      bool line_end = false;
      for (std::size_t i = begin_; i < end_; ++i)
        if (buffer_[i] == '\n') {
          take = i - begin_ + 1;
          line_end = true;
          break;
        }
      if (record.size() + take > kJsonlRecordMaxBytes) {
        begin_ += take;
        co_return std::unexpected(agent_error(AgentErrorCode::ProtocolError,
                                              "External Agent emitted an oversized JSONL record."));
      }
      record.append(buffer_.data() + begin_, take);
      begin_ += take;
      if (line_end) {
        auto finished = reject_utf16_output(std::move(record));
        if (!finished) co_return std::unexpected(finished.error());
        co_return std::optional<std::string>(std::move(*finished));
      }
    }
  }

 private:
  Stream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// read_jsonl_record(reader): the next record of a JsonlReader.
template <class Stream>
async::Task<std::expected<std::optional<std::string>, ExternalAgentError>> read_jsonl_record(
    JsonlReader<Stream>& reader) {
  return reader.read_record();
}

}  // namespace velmora::agent
