#pragma once
// The managed state of this application: every family's state type, created fresh.
#include <memory>

#include "base/managed_state.hpp"

namespace velmora {

// A fresh set: an empty project store, no cancelled bundle jobs, a new agent family state, the
// lazily built provider registry and no running generation tasks.
std::shared_ptr<AppState> create_app_state();

}  // namespace velmora
