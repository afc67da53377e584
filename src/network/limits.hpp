#pragma once
// The limits of the network layer, one block each: what it bounds and why.
#include <chrono>

namespace velmora::net {

// ---- Accepting on loopback -------------------------------------------------------------------

// After an accept failure other than running out of descriptors, the loop waits this long before
// it tries again, doubling each time up to the most below: a failure that repeats at once would
// otherwise spin a core, while a long wait leaves clients unanswered after it has passed.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{10};
inline constexpr std::chrono::milliseconds kMaxAcceptRetryWait{1000};

}  // namespace velmora::net
