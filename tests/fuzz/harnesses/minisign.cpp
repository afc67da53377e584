// The update installer's signature check, from signatures made here: the harness signs the
// input's file bytes and trusted comment with a fixed Ed25519 key as `minisign -S` does, writes the
// public key line and the ".minisig" file, changes bytes of that text as the input says, and reads
// and verifies the result with the installer's readers against the file's digest.
//
// The input: one byte of choices, three bytes per edit (a big-endian offset into the text and a
// byte it is XORed with), the trusted comment up to a line feed, then the file.
//   bits 0-1  the signature's algorithm: "ED" (0, 1), the legacy "Ed" (2), another (3)
//   bit 2     CR LF line ends          bit 3  white space around the Base64 lines
//   bit 4     a second trusted key, asked first; bit 5: it carries the signer's key id
//   bits 6-7  how many edits follow (0 to 3)
//
// An unchanged signature by the trusted key verifies; a Valid verdict needs every signed part
// as it was signed and a trusted key with the signer's id and public key, and the verdict
// UntrustedKey means that no trusted key has the signature's id.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/update/limits.hpp"
#include "commands/update/minisign.hpp"
#include "support/fuzz_support.hpp"
#include "support/minisign_signer.hpp"

namespace {

using namespace velmora;
using fuzz::bytes_of;

constexpr std::array<std::uint8_t, 8> kOtherKeyId = {0x5b, 0x02, 0x9e, 0x44,
                                                     0x10, 0xc3, 0x8f, 0x6d};

struct Made {
  std::string text;  // the public key line, a line feed, the ".minisig" file
  std::string signature;
  std::string global_signature;
};

Made signed_text(const fuzz::SigningKey& key, std::uint8_t choices, std::string_view comment,
                 const std::array<std::uint8_t, 64>& digest) {
  static constexpr std::string_view kAlgorithms[] = {"ED", "ED", "Ed", "Eh"};
  const fuzz::SignatureForm form{.algorithm = kAlgorithms[choices & 3],
                                 .line_end = choices & 0x04 ? "\r\n" : "\n",
                                 .before_base64 = choices & 0x08 ? " " : "",
                                 .after_base64 = choices & 0x08 ? "\t" : ""};
  fuzz::MadeSignature signature = fuzz::minisig_text(key, digest, comment, form);
  return {fuzz::public_key_line(key) + "\n" + signature.text, std::move(signature.signature),
          std::move(signature.global_signature)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::SigningKey signer = fuzz::signing_key_from_seed(7);
  static const fuzz::SigningKey other = fuzz::signing_key_from_seed(101);
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choices = input.byte();
  struct Edit {
    std::size_t offset;
    std::uint8_t mask;
  };
  std::vector<Edit> edits(choices >> 6);
  for (auto& edit : edits) {
    edit.offset = std::size_t{input.byte()} << 8;
    edit.offset |= input.byte();
    edit.mask = input.byte();
  }
  // A comment line ends at its line feed, and a CR before that is part of the line end: neither
  // can be signed as a comment that reads back the same.
  std::string_view comment = input.until('\n');
  while (comment.ends_with('\r')) comment.remove_suffix(1);
  comment = comment.substr(0, update::kMaxSignatureLineBytes - 32);
  update::Blake2b512 hash;
  hash.update(input.rest());
  const std::array<std::uint8_t, 64> digest = hash.finish();

  const Made made = signed_text(signer, choices, comment, digest);
  std::string text = made.text;
  for (const auto& edit : edits)
    text[edit.offset % text.size()] =
        static_cast<char>(text[edit.offset % text.size()] ^ edit.mask);
  const bool unchanged = text == made.text;

  fuzz::Cursor lines(text);
  auto key = update::parse_public_key(lines.until('\n'));
  auto signature = update::parse_signature(lines.rest());
  const int algorithm = choices & 3;
  if (unchanged) {
    fuzz::check(key.has_value(), "the signer's public key line does not read");
    if (algorithm == 2)
      fuzz::check(!signature && signature.error() == update::kLegacySignature,
                  "a legacy signature is not refused as one");
    else
      fuzz::check(signature.has_value() == (algorithm != 3),
                  "a prehashed signature does not read, or another kind does");
  }
  if (!key || !signature) return 0;

  std::vector<update::PublicKey> trusted;
  if (choices & 0x10)
    trusted.push_back({choices & 0x20 ? fuzz::kSignerKeyId : kOtherKeyId, other.public_key});
  trusted.push_back(*key);
  const update::Verdict verdict = update::verify(*signature, digest, trusted);

  const bool id_trusted = std::any_of(trusted.begin(), trusted.end(),
                                      [&](const auto& k) { return k.key_id == signature->key_id; });
  fuzz::check((verdict == update::Verdict::UntrustedKey) == !id_trusted,
              "the verdict on the key id is wrong");
  if (verdict == update::Verdict::Valid) {
    const bool signer_trusted = std::any_of(trusted.begin(), trusted.end(), [&](const auto& k) {
      return k.key_id == signature->key_id && k.key == signer.public_key;
    });
    fuzz::check(signer_trusted && bytes_of(signature->signature) == made.signature &&
                    bytes_of(signature->global_signature) == made.global_signature &&
                    signature->trusted_comment == comment,
                "a signature verifies that the trusted key did not make");
  }
  if (unchanged && (choices & 0x30) != 0x30)
    fuzz::check(verdict == update::Verdict::Valid, "the trusted key's signature does not verify");
  return 0;
}
