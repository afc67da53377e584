#pragma once
// The rows of reading the diagnostic log back.
#include "base/command_rows.hpp"

namespace velmora {

void register_diagnostic_log_commands(CommandRows& rows);

}  // namespace velmora
