#pragma once
// Command `get_runtime_system_info`: {osName, osVersion, osBuild} of the running system.
#include "base/command_spec.hpp"

namespace velmora {

// Never fails; takes no arguments.
CommandResult get_runtime_system_info();

}  // namespace velmora
