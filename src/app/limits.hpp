#pragma once
// The limits of the application layer, one block each: what it bounds and why.
#include <cstddef>

namespace velmora {

// The configuration is built on a thread of its own with a stack of exactly this size: the
// packaged tables it builds are deep enough that the default stack of a small thread may not do,
// and a larger stack would only reserve memory.
inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

}  // namespace velmora
