/*
 * Draws random bytes from a replaceable source, writes them as hexadecimal text and compares such
 * texts. new_random_secret passes on an error from fill_random, so a partly filled buffer never
 * becomes a secret.
 */
#include "util/secret.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/limits.hpp"

namespace velmora {

ssize_t kernel_random(void* buffer, std::size_t size) {
  return ::getrandom(buffer, size, 0);
}

std::expected<void, std::string> fill_random(std::span<unsigned char> out,
                                             const RandomSource& source) {
  std::size_t done = 0;
  int empty_reads = 0;
  while (done < out.size()) {
    ssize_t n = source(out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty reads are counted over the whole fill; progress in between does not reset the count.
    if (n == 0 && ++empty_reads < kMaxEmptyRandomReads) continue;
    // A read of 0 bytes sets no errno, so EIO is reported for it.
    int err = n < 0 ? errno : EIO;
    return std::unexpected(
        fmt::format("getrandom failed: {} (os error {})", std::strerror(err), err));
  }
  return {};
}

std::expected<std::string, std::string> new_random_secret(std::size_t bytes,
                                                          const RandomSource& source) {
  std::vector<unsigned char> random(bytes);
  if (auto filled = fill_random(random, source); !filled) return std::unexpected(filled.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(2 * bytes);
  for (unsigned char b : random) {
    // High half first: 0x3f becomes "3f".
    secret += kHex[b >> 4];
    secret += kHex[b & 15];
  }
  return secret;
}

bool same_secret(std::string_view a, std::string_view b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora
