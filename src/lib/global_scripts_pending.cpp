// The page scripts arrive with the shell; until then the three scripts are empty.
#include "lib/global_scripts.hpp"

namespace velmora {

std::array<std::string_view, 3> global_interface_scripts() {
  return {"", "", ""};
}

}  // namespace velmora
