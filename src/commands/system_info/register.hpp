#pragma once
// The rows of the description of the running system.
#include "base/command_rows.hpp"

namespace velmora {

void register_system_info_commands(CommandRows& rows);

}  // namespace velmora
