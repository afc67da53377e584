#pragma once
// The rows of generation with the built-in image services and the generation job records.
#include "base/command_rows.hpp"

namespace velmora {

void register_generation_commands(CommandRows& rows);

}  // namespace velmora
