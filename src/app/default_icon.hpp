#pragma once
#include "base/app_config.hpp"

namespace velmora {

// The 16 by 16 RGBA picture given to every window that names no icon of its own.
WindowIcon default_window_icon();

}  // namespace velmora
