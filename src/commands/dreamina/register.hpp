#pragma once
// The rows of the Dreamina command-line tool.
#include "base/command_rows.hpp"

namespace velmora {

void register_dreamina_commands(CommandRows& rows);

}  // namespace velmora
