#pragma once
// The limits of the Dreamina family, one block each: what it bounds and why. The counts of
// images and the durations each generation command takes are the tool's own rules and stand
// beside their error texts.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora {

// A device-flow check lets the tool wait at most this long for the user's approval: the command
// holds a worker thread while it waits.
inline constexpr std::uint32_t kMaxOAuthPollSeconds = 120;

// The sessions one list asks the tool for: at least one, at most this many, since the tool prints
// them all and they are sent whole to the page.
inline constexpr std::uint32_t kMinSessionListLimit = 1;
inline constexpr std::uint32_t kMaxSessionListLimit = 100;

}  // namespace velmora

namespace velmora::dreamina {

// ---- The tool's output -----------------------------------------------------------------------

// Texts taken from the tool's output are cut to this many characters (code points): they end up
// in errors shown to the user, where a whole log helps nobody.
inline constexpr std::size_t kMaxCliErrorChars = 400;

// Bytes read from the tool's pipes at a time.
inline constexpr std::size_t kCliReadChunkBytes = 65536;

// ---- Staged reference files ------------------------------------------------------------------

// At most this many ASCII letters and digits of the caller's extension are kept in a staged name.
inline constexpr std::size_t kMaxStagedExtensionChars = 8;

// Names tried in one millisecond before staging gives up ("ref-<ms>.<ext>", then
// "ref-<ms>-1.<ext>", ...): more only spins on a folder that something else fills.
inline constexpr int kMaxStagingNameAttempts = 1000;

// ---- The network diagnosis -------------------------------------------------------------------

// The diagnosis's TCP connect and its HTTPS request give up after these times, so that a dead
// route is reported within seconds instead of the system's minutes.
inline constexpr std::chrono::seconds kDiagnosisConnectTimeout{5};
inline constexpr std::chrono::seconds kDiagnosisRequestTimeout{10};

}  // namespace velmora::dreamina
