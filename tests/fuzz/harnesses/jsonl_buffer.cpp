// The line buffer behind every JSONL reader of the agents' output: records up to each line end,
// the record limit checked as the bytes arrive, UTF-16 refused, a UTF-8 byte-order mark dropped.
// The input's first two bytes choose the buffer size and the record limit; the records read
// through that buffer, up to the first error (where every reader stops), must be the ones read
// when all bytes arrive at once.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/external_agent/protocol/jsonl_buffer.hpp"
#include "support/fuzz_support.hpp"

namespace {

using velmora::agent::JsonlLineBuffer;
using velmora::agent::JsonlRecord;

// Each record's text, or "!" and the error's message; the input's end as "<end>".
std::vector<std::string> read_all(std::string_view bytes, std::size_t buffer, std::size_t limit) {
  JsonlLineBuffer lines(buffer, limit);
  std::vector<std::string> out;
  auto note = [&](const JsonlRecord& record) {
    if (!record) {
      out.push_back("!" + record.error().message);
      return false;
    }
    if (*record) out.push_back("=" + **record);
    return true;
  };
  std::size_t at = 0;
  while (true) {
    if (lines.needs_input()) {
      if (at == bytes.size()) {
        if (note(lines.at_end())) out.push_back("<end>");
        return out;
      }
      auto space = lines.space();
      std::size_t n = std::min(space.size(), bytes.size() - at);
      std::memcpy(space.data(), bytes.data() + at, n);
      at += n;
      lines.filled(n);
    }
    if (auto record = lines.take(); record && !note(*record)) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::size_t buffer = 1 + input.byte() % 32;
  const std::size_t limit = 1 + input.byte() * 4;
  auto pieces = read_all(input.rest(), buffer, limit);
  auto whole = read_all(input.rest(), input.rest().size() + 1, limit);
  fuzz::check(pieces == whole, "the records depend on how the bytes arrive");
  return 0;
}
