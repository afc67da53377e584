#pragma once
// The rows of JianYing drafts.
#include "base/command_rows.hpp"

namespace velmora {

void register_jianying_commands(CommandRows& rows);

}  // namespace velmora
