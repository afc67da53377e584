#include "commands/http_bridge/stream_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "util/media_type.hpp"
#include "util/text_encoding.hpp"
#include "util/utf8.hpp"

namespace velmora::http_bridge {
namespace {

// The encoding named by the charset of a Content-Type header; UTF-8 without a usable one.
std::string_view charset_encoding(const http::ResponseHead& head) {
  auto content_type = head.header("Content-Type");
  if (!content_type) return "UTF-8";
  auto media = parse_media_type(*content_type);
  if (!media) return "UTF-8";
  auto charset = media->param("charset");
  if (!charset) return "UTF-8";
  return text_encoding::encoding_for_label(*charset).value_or("UTF-8");
}

// The length of the character that the last bytes begin and more bytes could still complete
// (0 to 3), by the table of well-formed UTF-8. Only a lead byte can begin it, and a lead byte is
// never part of the sequence before it, so a reader from the start stops there too; of the last
// three bytes at most one begins such a character, as a later lead byte would end it.
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0; from < bytes.size(); ++from) {
    auto c = static_cast<unsigned char>(bytes[from]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      continue;
    }
    const std::size_t tail = bytes.size() - from;
    bool continued = tail < length;  // else the sequence, valid or not, ends before the bytes do
    for (std::size_t i = 1; continued && i < tail; ++i) {
      auto b = static_cast<unsigned char>(bytes[from + i]);
      continued = b >= (i == 1 ? low : 0x80) && b <= (i == 1 ? high : 0xBF);
    }
    if (continued) return tail;
  }
  return 0;
}

}  // namespace

std::string decode_reply_text(std::string_view body, const http::ResponseHead& head) {
  return text_encoding::decode_with_bom_sniffing(body, charset_encoding(head));
}

std::optional<std::string> Utf8Carry::take(bool flush) {
  const std::size_t ready = bytes_.size() - (flush ? 0 : unfinished_tail(bytes_));
  if (ready == 0) return std::nullopt;
  std::string_view given = std::string_view(bytes_).substr(0, ready);
  std::string out = utf8::is_valid(given) ? std::string(given) : utf8::decode_lossy(given);
  bytes_.erase(0, ready);
  return out;
}

namespace {

constexpr std::size_t kGatheredBlockBytes = std::size_t{1} << 20;

void unmap(char* data) {
  ::munmap(data, kGatheredBlockBytes);
}

}  // namespace

GatheredText::~GatheredText() {
  for (const Block& block : blocks_) unmap(block.data);
}

void GatheredText::append(std::string_view text) {
  while (!text.empty()) {
    if (blocks_.empty() || blocks_.back().used == kGatheredBlockBytes) {
      void* data = ::mmap(nullptr, kGatheredBlockBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (data == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back({static_cast<char*>(data), 0});
    }
    Block& block = blocks_.back();
    const std::size_t count = std::min(text.size(), kGatheredBlockBytes - block.used);
    std::memcpy(block.data + block.used, text.data(), count);
    block.used += count;
    size_ += count;
    text.remove_prefix(count);
  }
}

std::string GatheredText::take() {
  std::string out;
  out.reserve(size_);
  for (const Block& block : blocks_) {
    out.append(block.data, block.used);
    unmap(block.data);
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

}  // namespace velmora::http_bridge
