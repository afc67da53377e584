#pragma once
#include <array>
#include <string_view>

namespace velmora {

// The shell's global script, then the dialog plugin's, then the opener plugin's.
std::array<std::string_view, 3> global_interface_scripts();

}  // namespace velmora
