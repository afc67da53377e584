#pragma once
// The limits of the platform layer, one block each: what it bounds and why.
#include <chrono>
#include <cstddef>

#include "util/limits.hpp"

namespace velmora::private_files {

// Attempts at a fresh random folder name before giving up: a clash of random names is all but
// impossible, so more attempts only hide a broken random source or folder.
inline constexpr int kMaxNameAttempts = 16;

}  // namespace velmora::private_files

namespace velmora::clipboard {

// A clipboard tool that has not answered within this time is ended and counts as failed: a tool
// whose selection owner hangs would otherwise hold the command for ever.
inline constexpr std::chrono::milliseconds kClipboardToolTimeout{10000};

// The text a clipboard tool prints is read up to this many bytes; a larger selection fails
// rather than growing without bound.
inline constexpr std::size_t kMaxClipboardTextBytes = std::size_t{512} << 20;

// The encoded image a clipboard tool prints is read up to the one image-file bound,
// kMaxImageFileBytes (the codec's decode budget).

// The standard error of a failed clipboard tool is kept up to this many bytes for the failure
// text; the rest is only noise.
inline constexpr std::size_t kMaxKeptErrorBytes = 4096;

}  // namespace velmora::clipboard
