// Until the capability is compiled, no built-in operation is granted.
#include "lib/access_table.hpp"

namespace velmora {

class AccessTable {};

std::shared_ptr<const AccessTable> build_access_table() {
  return std::make_shared<AccessTable>();
}

}  // namespace velmora
