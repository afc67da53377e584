#include "platform/process/environment.hpp"

#include <cstdlib>
#include <map>

extern char** environ;

namespace velmora::process {
namespace {

// Every "NAME=value" of this process under its name; of a name given twice, the first.
std::map<std::string, std::string> inherited_variables() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    variables.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return variables;
}

void set(Environment& environment, const std::string& name, const std::string& value) {
  for (auto& [key, held] : environment)
    if (key == name) {
      held = value;
      return;
    }
  environment.emplace_back(name, value);
}

}  // namespace

std::optional<std::string> present_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Environment child_environment(const EnvironmentRule& rule, const Environment& settings) {
  Environment environment;
  if (rule.base == EnvironmentRule::Base::Inherited) {
    auto variables = inherited_variables();
    for (const auto& [name, value] : settings) variables[name] = value;
    environment.assign(std::make_move_iterator(variables.begin()),
                       std::make_move_iterator(variables.end()));
    return environment;
  }
  for (auto name : rule.copied)
    if (auto value = present_env(name)) environment.emplace_back(std::string(name), *value);
  for (const auto& [name, value] : settings) set(environment, name, value);
  return environment;
}

}  // namespace velmora::process
