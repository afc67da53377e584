#include "util/json_pointer.hpp"
#include "util/json.hpp"

#include <string>

#include "util/utf8.hpp"

namespace velmora {
namespace {

// One reference token with its escapes undone; nothing for a "~" not followed by "0" or "1".
std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    char next = token[++i];
    if (next == '0')
      out += '~';
    else if (next == '1')
      out += '/';
    else
      return std::nullopt;
  }
  return out;
}

// An array index: "0" or digits without a leading zero, within the array.
const Json* element_at(const Json& array, std::string_view token) {
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return nullptr;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < array.size() ? &array[index] : nullptr;
}

}  // namespace

const Json* find_json_pointer(const Json& value, std::string_view pointer) {
  if (pointer.empty()) return &value;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &value;
  std::string_view rest = pointer.substr(1);
  while (true) {
    auto slash = rest.find('/');
    auto token = unescape_token(rest.substr(0, slash));
    if (!token) return nullptr;
    if (current->is_object()) {
      auto it = current->find(*token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      current = element_at(*current, *token);
      if (current == nullptr) return nullptr;
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    rest.remove_prefix(slash + 1);
  }
}

const std::string* find_json_string(const Json& value, std::string_view pointer) {
  const Json* found = find_json_pointer(value, pointer);
  if (found == nullptr || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

Json json_string_or_null(const Json& value, std::string_view pointer) {
  const std::string* text = find_json_string(value, pointer);
  return text ? Json(*text) : Json(nullptr);
}

const std::string* find_non_blank_string(const Json& value, std::string_view pointer) {
  const std::string* text = find_json_string(value, pointer);
  if (text == nullptr || utf8::trim_white_space(*text).empty()) return nullptr;
  return text;
}

}  // namespace velmora
