#pragma once
// The compiled capability of the main window: which built-in shell operations pages may call.
#include <memory>

namespace velmora {

class AccessTable;

std::shared_ptr<const AccessTable> build_access_table();

}  // namespace velmora
