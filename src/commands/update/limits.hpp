#pragma once
// The limits of the update family, one block each: what it bounds and why.
#include <chrono>
#include <cstddef>

namespace velmora::update {

// ---- The update service ----------------------------------------------------------------------

// The whole exchange with the update service may take this long: the check runs at start-up,
// where a service that never answers must not hold it.
inline constexpr std::chrono::seconds kServerConfigTimeout{15};

// A larger reply of the update service is refused; its configuration is a few kilobytes.
inline constexpr std::size_t kMaxServerConfigBytes = std::size_t{1} << 20;

// ---- The installer download ------------------------------------------------------------------

// The download's connection must be made within the first time; the reply must start, and the
// body keep arriving, with no pause longer than the second.
inline constexpr std::chrono::seconds kDownloadConnectTimeout{10};
inline constexpr std::chrono::seconds kDownloadStallTimeout{30};

// A larger installer is refused (it is written to disk as it arrives, so this bounds the disk
// one download may take); a larger signature file is refused too.
inline constexpr std::size_t kMaxInstallerBytes = std::size_t{2} << 30;
inline constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

// A line of a signature file longer than this is not part of a signature.
inline constexpr std::size_t kMaxSignatureLineBytes = 8192;

}  // namespace velmora::update
