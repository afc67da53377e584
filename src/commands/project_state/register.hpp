#pragma once
// The rows of the project store.
#include "base/command_rows.hpp"

namespace velmora {

void register_project_state_commands(CommandRows& rows);

}  // namespace velmora
