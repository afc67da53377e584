#pragma once
// The command dispatch: finds a command by its exact name, extracts its arguments, runs its
// handler as a task of the executor (sync commands one at a time in arrival order on its serial
// thread, async ones on its blocking pool), and replies once.
#include <span>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "base/invocation.hpp"

namespace velmora {

// Every command of the application, in table order.
std::span<const CommandSpec> command_table();

// The command with exactly this name (byte for byte), or nothing.
const CommandSpec* find_command(std::string_view name);

// The keys of the command's byte-list arguments; none when there is no such command.
std::vector<std::string_view> byte_list_arguments(std::string_view name);

// Takes the invocation over. For a name of the table it returns true and exactly one reply is
// sent later from a task: for sync commands in the order in which they arrived, each after the
// one before it has replied. For any other name it returns false and sends nothing.
bool invoke_handler(Invocation invocation);

// Runs one command by its mode, as `invoke_handler` does for a row of the table. `spec` outlives
// the call's task. When the task cannot be queued the reply is "<name> failed: <cause>".
void dispatch_command(const CommandSpec& spec, Invocation invocation);

}  // namespace velmora
