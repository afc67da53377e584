#pragma once
// The limits of the project state family, one block each: what it bounds and why.
#include <chrono>

#include "util/limits.hpp"

namespace velmora {

// A statement that finds the project database locked by another connection waits up to this
// long (and so does the switch to its journal mode at opening) before it fails as busy: longer
// holds a command while another process keeps the lock, shorter fails saves that only had to
// wait for a moment.
inline constexpr int kProjectDbBusyTimeoutMs = 3000;

}  // namespace velmora

namespace velmora::project_state {

// An unreferenced managed image must be unmodified for this long before the clean-up may remove
// it, so that an image a page has just stored, and not yet saved in a project, is kept.
inline constexpr std::chrono::seconds kMinUnreferencedImageAge{86'400};

}  // namespace velmora::project_state
