#pragma once
// The rows of the external agent runtime and the agent bridge.
#include "base/command_rows.hpp"

namespace velmora {

void register_external_agent_commands(CommandRows& rows);

}  // namespace velmora
