#pragma once
// The limits of the image-service clients, one block each: what it bounds and why. A local
// reference image is read under the one image-file bound, kMaxImageFileBytes.
#include <chrono>

#include "util/limits.hpp"

namespace velmora::providers {

// ---- Requests to the image services ----------------------------------------------------------

// A service that has not accepted the connection within this time fails the request: longer keeps
// a job "running" on a dead route, shorter fails on a slow network.
inline constexpr std::chrono::seconds kProviderConnectTimeout{30};

// A request during which no byte moves for this long fails: the services have no overall limit
// (a generation may take minutes), so this is what ends a stalled connection.
inline constexpr std::chrono::seconds kProviderStallTimeout{120};

}  // namespace velmora::providers
