#pragma once
// The buffering behind every JSONL reader: bytes arrive in pieces of at most the buffer size and
// are taken up to the next line end, under a record limit checked as they arrive. The readers
// (jsonl.hpp for Asio streams, jsonl_blocking.hpp for plain descriptors) only fill it.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/external_agent/protocol/guards.hpp"

namespace velmora::agent {

using JsonlRecord = std::expected<std::optional<std::string>, ExternalAgentError>;

class JsonlLineBuffer {
 public:
  JsonlLineBuffer(std::size_t buffer_bytes, std::size_t max_record_bytes)
      : buffer_(buffer_bytes), max_record_bytes_(max_record_bytes) {}

  // True when every buffered byte has been taken: the reader fills space() next.
  bool needs_input() const { return begin_ == end_; }
  std::span<char> space() { return {buffer_.data(), buffer_.size()}; }
  void filled(std::size_t n) {
    begin_ = 0;
    end_ = n;
  }

  // Takes buffered bytes: the finished record, an oversized-record error, or nothing when the line
  // goes on past the buffered bytes.
  std::optional<JsonlRecord> take();
  // The input ended: the pending bytes as the last record, or nothing when there are none.
  JsonlRecord at_end();
  // A read failed with the system's text.
  static JsonlRecord read_failed(std::string_view os_text);

 private:
  std::vector<char> buffer_;
  std::size_t max_record_bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string record_;
};

inline std::optional<JsonlRecord> JsonlLineBuffer::take() {
  std::size_t take = end_ - begin_;
  bool line_end = false;
  for (std::size_t i = begin_; i < end_; ++i)
    if (buffer_[i] == '\n') {
      take = i - begin_ + 1;
      line_end = true;
      break;
    }
  if (record_.size() + take > max_record_bytes_) {
    begin_ += take;
    record_.clear();
    return JsonlRecord(std::unexpected(agent_error(
        AgentErrorCode::ProtocolError, "External Agent emitted an oversized JSONL record.")));
  }
  record_.append(buffer_.data() + begin_, take);
  begin_ += take;
  if (!line_end) return std::nullopt;
  auto finished = reject_utf16_output(std::exchange(record_, std::string()));
  if (!finished) return JsonlRecord(std::unexpected(finished.error()));
  return JsonlRecord(std::optional<std::string>(std::move(*finished)));
}

inline JsonlRecord JsonlLineBuffer::at_end() {
  if (record_.empty()) return std::optional<std::string>{};
  auto finished = reject_utf16_output(std::exchange(record_, std::string()));
  if (!finished) return std::unexpected(finished.error());
  return std::optional<std::string>(std::move(*finished));
}

inline JsonlRecord JsonlLineBuffer::read_failed(std::string_view os_text) {
  return std::unexpected(agent_error(AgentErrorCode::ProtocolError,
                                     "Failed to read Agent output: " + std::string(os_text)));
}

}  // namespace velmora::agent
