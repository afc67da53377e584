// The line buffer behind every JSONL reader of the agents' output: records up to each line end,
// the record limit checked as the bytes arrive, UTF-16 refused, a UTF-8 byte-order mark dropped.
// The buffer and the limit are those of one of the program's readers; the bytes arrive in reads
// of the sizes the input gives (a pipe or socket hands over any amount up to the buffer), and the
// records, up to the first error (where every reader stops), must be those of the lines cut at
// each line end, a line longer than the limit (its line end included) being refused.
//
// The input: one byte choosing the reader (its low bits) and how many read sizes follow (1 to 4,
// bits 4 and 5), two bytes per read size (big-endian, taken modulo the buffer; 0 fills the whole
// buffer), then the stream. In the stream, 0xF8 <k> <c> stands for k KiB of the byte c, so that
// records of the limit's size fit into a short input; 0xF8 0x00 is the byte 0xF8 itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/external_agent/protocol/jsonl_buffer.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "support/fuzz_support.hpp"

namespace {

using namespace velmora::agent;

struct Reader {
  std::size_t buffer;
  std::size_t limit;
};

// The Claude Code and Codex readers, the MCP bridge's input, a broker connection's request and the
// broker client's reply.
constexpr Reader kReaders[] = {
    {kClaudeReadBufferBytes, kMaxJsonlRecordBytes},
    {8192, kMaxJsonlRecordBytes},  // JsonlReader's own default, which the Codex reader keeps
    {kInputBufferBytes, kMaxJsonlRecordBytes},
    {kRequestBufferBytes, kMaxJsonlRecordBytes},
    {kReplyBufferBytes, kMaxBrokerReplyLineBytes},
};

constexpr char kRun = static_cast<char>(0xF8);

// The stream is cut after two records of the limit's size and a buffer more: no reader reads on
// past the first longer record.
std::string expanded(std::string_view text, const Reader& reader) {
  const std::size_t most = 2 * reader.limit + reader.buffer;
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < most; ++i) {
    if (text[i] != kRun || i + 1 >= text.size()) {
      out += text[i];
    } else if (text[i + 1] == 0) {
      out += kRun;
      ++i;
    } else {
      const std::size_t kib = static_cast<unsigned char>(text[i + 1]);
      const char c = i + 2 < text.size() ? text[i + 2] : 'x';
      out.append(std::min(kib * 1024, most - out.size()), c);
      i += 2;
    }
  }
  return out;
}

// Each record's text, or "!" and the error's message; the input's end as "<end>".
using Records = std::vector<std::string>;

bool note(Records& out, const JsonlRecord& record) {
  if (!record) {
    out.push_back("!" + record.error().message);
    return false;
  }
  if (*record) out.push_back("=" + **record);
  return true;
}

Records read_through_buffer(std::string_view bytes, const Reader& reader,
                            const std::vector<std::size_t>& reads) {
  JsonlLineBuffer lines(reader.buffer, reader.limit);
  Records out;
  std::size_t at = 0;
  for (std::size_t turn = 0;; ++turn) {
    if (lines.needs_input()) {
      if (at == bytes.size()) {
        if (note(out, lines.at_end())) out.push_back("<end>");
        return out;
      }
      auto space = lines.space();
      velmora::fuzz::check(space.size() == reader.buffer, "the buffer is not the reader's size");
      std::size_t n = std::min({reads[turn % reads.size()], space.size(), bytes.size() - at});
      std::memcpy(space.data(), bytes.data() + at, n);
      at += n;
      lines.filled(n);
    }
    if (auto record = lines.take(); record && !note(out, *record)) return out;
  }
}

// The same stream cut at its line ends, without a buffer.
Records read_by_lines(std::string_view bytes, std::size_t limit) {
  Records out;
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
    if (length > limit) {
      out.push_back("!External Agent emitted an oversized JSONL record.");
      return out;
    }
    auto finished = reject_utf16_output(std::string(bytes.substr(0, length)));
    if (!note(out, finished ? JsonlRecord(std::optional<std::string>(std::move(*finished)))
                            : JsonlRecord(std::unexpected(finished.error()))))
      return out;
    bytes.remove_prefix(length);
  }
  out.push_back("<end>");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choice = input.byte();
  const Reader& reader = kReaders[(choice & 0x0F) % std::size(kReaders)];
  std::vector<std::size_t> reads(1 + ((choice >> 4) & 3));
  for (auto& read : reads) {
    std::size_t value = std::size_t{input.byte()} << 8;
    value |= input.byte();
    read = value % reader.buffer == 0 ? reader.buffer : value % reader.buffer;
  }
  const std::string stream = expanded(input.rest(), reader);
  auto pieces = read_through_buffer(stream, reader, reads);
  auto lines = read_by_lines(stream, reader.limit);
  fuzz::check(pieces == lines, "the records are not the stream's lines under the limit",
              pieces.empty() ? "" : pieces.back().substr(0, 200));
  return 0;
}
