/*
 * Hashes bytes with OpenSSL's EVP functions and writes the digest as hexadecimal text. The
 * one-shot functions share `digest_hex`, while `Sha256` owns an EVP context from construction to
 * destruction, takes pieces in order through `update` and is read once by `finish_hex`. Both ways
 * end in `to_hex`.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

namespace velmora::digest {

namespace {
std::string to_hex(const unsigned char* out, unsigned size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    // The high half goes first, so 0xa3 becomes "a3".
    text.push_back(hex[out[i] >> 4]);
    text.push_back(hex[out[i] & 15]);
  }
  return text;
}

std::string digest_hex(std::string_view bytes, const EVP_MD* md) {
  // Room for the longest EVP digest; `size` receives the length really written.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
  return to_hex(out, size);
}
}  // namespace

std::string md5_hex(std::string_view bytes) {
  return digest_hex(bytes, EVP_md5());
}

std::string sha256_hex(std::string_view bytes) {
  return digest_hex(bytes, EVP_sha256());
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out, &size);
  return to_hex(out, size);
}

}  // namespace velmora::digest
