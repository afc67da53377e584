#pragma once
// What the shell runs with: the application context, and the two tables that only the shell reads.
#include <memory>

#include "base/app_config.hpp"

namespace velmora {

class AssetTable;
class AccessTable;

struct ShellContext : AppContext {
  std::shared_ptr<const AssetTable> assets;   // the packaged interface files
  std::shared_ptr<const AccessTable> access;  // the compiled capability of the main window
};

}  // namespace velmora
