#include "support/minisign_signer.hpp"

#include "support/fuzz_support.hpp"
#include "util/base64.hpp"

namespace velmora::fuzz {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

SigningKey signing_key_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i * 13);
  SigningKey key;
  key.secret.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
  std::size_t length = key.public_key.size();
  check(key.secret &&
            EVP_PKEY_get_raw_public_key(key.secret.get(), key.public_key.data(), &length) == 1 &&
            length == 32,
        "the fixed key cannot be made");
  return key;
}

std::string ed25519_sign(const SigningKey& key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  check(context &&
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.secret.get()) == 1 &&
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1 &&
            length == 64,
        "signing failed");
  return signature;
}

std::string public_key_line(const SigningKey& key, const std::array<std::uint8_t, 8>& key_id) {
  return base64::encode("Ed" + bytes_of(key_id) + bytes_of(key.public_key));
}

MadeSignature minisig_text(const SigningKey& key, const std::array<std::uint8_t, 64>& digest,
                           std::string_view trusted_comment, const SignatureForm& form) {
  MadeSignature made;
  made.signature = ed25519_sign(key, bytes_of(digest));
  made.global_signature = ed25519_sign(key, made.signature + std::string(trusted_comment));
  const std::string blob = std::string(form.algorithm) + bytes_of(kSignerKeyId) + made.signature;
  auto base64_line = [&](std::string_view bytes) {
    return std::string(form.before_base64) + base64::encode(bytes) +
           std::string(form.after_base64) + std::string(form.line_end);
  };
  made.text = "untrusted comment: signature from the fuzzing key" + std::string(form.line_end);
  made.text += base64_line(blob);
  made.text += "trusted comment: " + std::string(trusted_comment) + std::string(form.line_end);
  made.text += base64_line(made.global_signature);
  return made;
}

}  // namespace velmora::fuzz
