#pragma once
// The environment a child process starts with, made from this process's own by a rule that each
// kind of child names: all of it (an outside tool that expects the user's session), or a list of
// variables (an agent or a helper that must see nothing else), with settings on top.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::process {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The value of a variable of this process when it is set and not empty.
std::optional<std::string> present_env(std::string_view name);

struct EnvironmentRule {
  enum class Base {
    Listed,     // only the variables of `copied` that are present, in that order
    Inherited,  // every variable of this process, in byte order of the names
  } base = Base::Listed;
  std::span<const std::string_view> copied;
};

// The base the rule gives, then each setting in turn: it replaces the variable of that name, or
// comes last when there is none.
Environment child_environment(const EnvironmentRule& rule, const Environment& settings = {});

}  // namespace velmora::process
