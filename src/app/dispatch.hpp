#pragma once
// The command dispatch: finds a command by its exact name, extracts its arguments, runs its
// handler on the calling thread (sync) or as a task of the runtime (async), and replies once.
#include <span>
#include <string_view>

#include "base/command_spec.hpp"
#include "base/invocation.hpp"

namespace velmora {

// Every command of the application, in table order.
std::span<const CommandSpec> command_table();

// The command with exactly this name (byte for byte), or nothing.
const CommandSpec* find_command(std::string_view name);

// Takes the invocation over. For a name of the table it returns true and exactly one reply is
// sent: before it returns for a sync command, later from a task for an async one. For any other
// name it returns false and sends nothing.
bool invoke_handler(Invocation invocation);

// "Command {} not found"
std::string command_not_found(std::string_view name);

}  // namespace velmora
