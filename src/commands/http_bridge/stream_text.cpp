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

}  // namespace

std::string decode_reply_text(std::string_view body, const http::ResponseHead& head) {
  return text_encoding::decode_with_bom_sniffing(body, charset_encoding(head));
}

std::optional<std::string> Utf8Carry::take(bool flush) {
  const std::size_t ready = bytes_.size() - (flush ? 0 : utf8::unfinished_tail_length(bytes_));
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
