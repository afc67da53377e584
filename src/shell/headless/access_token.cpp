#include "shell/headless/access_token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora {
namespace {

constexpr std::size_t kTokenBytes = 32;
// A source that keeps answering 0 bytes is broken as well; a kernel source never does this.
constexpr int kMaxEmptyReads = 16;

}  // namespace

ssize_t kernel_random(void* buffer, std::size_t size) {
  return ::getrandom(buffer, size, 0);
}

std::expected<std::string, std::string> new_access_token(const RandomSource& source) {
  unsigned char bytes[kTokenBytes];
  std::size_t done = 0;
  int empty_reads = 0;
  while (done < sizeof bytes) {
    ssize_t n = source(bytes + done, sizeof bytes - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && ++empty_reads < kMaxEmptyReads) continue;
    int err = n < 0 ? errno : EIO;
    return std::unexpected(
        fmt::format("cannot create the access token: getrandom failed: {} (os error {})",
                    std::strerror(err), err));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace velmora
