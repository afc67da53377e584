// The public keys whose signatures an update installer may carry: a build setting (several keys
// separated by ";" or ",", so that a new key can be shipped before the old one is retired). There
// is deliberately no way to add a key at run time.
#include <string_view>

#include "commands/update/installer.hpp"
#include "util/utf8.hpp"

#ifndef VELMORA_UPDATE_PUBLIC_KEYS
#define VELMORA_UPDATE_PUBLIC_KEYS ""
#endif

namespace velmora::update {

std::vector<PublicKey> build_trusted_keys() {
  std::vector<PublicKey> keys;
  std::string_view list = VELMORA_UPDATE_PUBLIC_KEYS;
  while (!list.empty()) {
    auto end = list.find_first_of(";,");
    std::string_view entry = utf8::trim_white_space(list.substr(0, end));
    if (!entry.empty()) {
      if (auto key = parse_public_key(entry)) keys.push_back(*key);
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return keys;
}

}  // namespace velmora::update
