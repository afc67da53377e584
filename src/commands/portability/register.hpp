#pragma once
// The rows of project bundles.
#include "base/command_rows.hpp"

namespace velmora {

void register_portability_commands(CommandRows& rows);

}  // namespace velmora
