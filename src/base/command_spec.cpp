/*
 * Holds the parts of the command surface that need no templates: mode names, the search for
 * byte-list arguments and the shared error texts.
 */
#include "base/command_spec.hpp"

#include <fmt/format.h>

namespace velmora {

std::string_view to_string(CommandMode mode) {
  switch (mode) {
    case CommandMode::Sync:
      return "sync";
    case CommandMode::Async:
      return "async";
    case CommandMode::AsyncBlocking:
      return "async, blocking";
  }
  return "sync";
}

std::vector<std::string_view> byte_list_keys(const CommandSpec& spec) {
  std::vector<std::string_view> keys;
  // Matching the ending accepts both "byte list" and "optional byte list" but not "text list".
  for (const auto& param : spec.params)
    if (!param.injected && param.kind.ends_with("byte list")) keys.push_back(param.key);
  return keys;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace velmora
