#include "util/json_member.hpp"

namespace velmora {

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_string_member(const Json& value, std::string_view key) {
  const Json* found = json_member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string json_text_member(const Json& value, std::string_view key) {
  const std::string* text = json_string_member(value, key);
  return text != nullptr ? *text : std::string();
}

}  // namespace velmora
