#pragma once
// The rows of the server configuration and updates.
#include "base/command_rows.hpp"

namespace velmora {

void register_update_commands(CommandRows& rows);

}  // namespace velmora
