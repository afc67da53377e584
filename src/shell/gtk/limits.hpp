#pragma once
// The limits of the window backend, one block each: what it bounds and why.
#include <chrono>
#include <cstddef>

#include "shell/core/limits.hpp"

namespace velmora {

// A page whose web process ends this often within this time is not loaded again (a plain page
// says so): a page that crashes its web process at once would otherwise reload for ever.
inline constexpr std::size_t kMaxWebProcessEnds = 3;
inline constexpr auto kWebProcessEndWindow = std::chrono::seconds(30);

// A clipboard read that has not been answered within this time counts as failed, so an owner of
// the selection that never answers does not hold the command.
inline constexpr std::chrono::milliseconds kGtkClipboardReadTimeout{10000};

}  // namespace velmora
