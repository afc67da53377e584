#pragma once
// The shell's built-in operations ("plugin:<plugin>|<command>"), run after the access table has
// admitted them.
#include <vector>

#include "base/invocation.hpp"

namespace velmora {

class ShellCore;
struct CommandGrant;

// Runs one admitted built-in operation; it answers on the invocation's reply channel once.
void run_builtin(ShellCore& shell, const Invocation& invocation,
                 const std::vector<const CommandGrant*>& grants);

}  // namespace velmora
