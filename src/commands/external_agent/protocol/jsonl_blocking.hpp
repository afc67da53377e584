#pragma once
// The JSONL reader of the MCP bridge, which handles one message at a time on one thread: blocking
// reads of a plain descriptor (standard input may be a pipe, a terminal or a regular file).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/jsonl_buffer.hpp"

namespace velmora::agent {

class BlockingJsonlReader {
 public:
  // The descriptor stays owned by the caller.
  explicit BlockingJsonlReader(int fd, std::size_t buffer_bytes = 8192,
                               std::size_t max_record_bytes = kMaxJsonlRecordBytes)
      : fd_(fd), buffer_(buffer_bytes, max_record_bytes) {}

  // The next record, as JsonlReader::read_record gives it.
  JsonlRecord read_record();

 private:
  int fd_;
  JsonlLineBuffer buffer_;
};

// Writes all bytes to a socket, pipe or file, continuing partial writes (a socket without
// SIGPIPE); the system's error text when a write fails or makes no progress.
std::expected<void, std::string> write_fully(int fd, std::string_view bytes);

}  // namespace velmora::agent
