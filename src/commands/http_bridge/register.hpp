#pragma once
// The rows of the HTTP bridge.
#include "base/command_rows.hpp"

namespace velmora {

void register_http_bridge_commands(CommandRows& rows);

}  // namespace velmora
