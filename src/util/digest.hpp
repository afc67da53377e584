#pragma once
// Message digests written as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace velmora::digest {

// The MD5 digest of the bytes: 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// The SHA-256 digest of the bytes: 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given so far as 64 lower-case hexadecimal digits; ends the hash.
  std::string finish_hex();

 private:
  void* context_;
};

}  // namespace velmora::digest
