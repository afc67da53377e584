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

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace velmora
