// The update installer's signature check: a minisign public key line (the input's first line) and
// a ".minisig" file (the rest), both read by the installer's readers, then verified against the
// digest of the bytes the seed's signature signs.
#include <array>
#include <cstdint>

#include "commands/update/minisign.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  auto key = update::parse_public_key(input.until('\n'));
  auto signature = update::parse_signature(input.rest());
  if (!key || !signature) return 0;
  static const std::array<std::uint8_t, 64> digest = [] {
    update::Blake2b512 hash;
    hash.update("an installer\n");
    return hash.finish();
  }();
  (void)update::verify(*signature, digest, {*key});
  return 0;
}
