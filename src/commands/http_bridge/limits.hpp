#pragma once
// The limits of the HTTP bridge, one block each: what it bounds and why.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora::http_bridge {

// ---- Requests --------------------------------------------------------------------------------

// Without `timeoutMs` a request may take this long, body included: a request to a service that
// never answers would otherwise hold its worker for ever.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{180'000};

// Longer time-outs are cut to this (about 31 years), which the clock can still add.
inline constexpr std::uint64_t kMaxTimeoutMs = 1'000'000'000'000;

// Redirects followed in a row; one more fails the request, so two services that send each other
// back cannot hold it.
inline constexpr int kMaxRedirects = 10;

// Kept connections idle for longer than this are closed.
inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};

// ---- Replies ---------------------------------------------------------------------------------

// A reply body kept in memory may hold at most this many bytes: it travels to the page whole,
// so a larger one would be held twice over for one call.
inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{256} << 20;

// A stream waits for the event loop each time it has sent this much text in chunks since it last
// did: the loop hands the events on in order, so a reply that arrives faster than the loop runs
// holds about this much text in events not yet handed on, not the whole body once more.
inline constexpr std::size_t kStreamEventWindowBytes = std::size_t{8} << 20;

// The error text of a failed stream holds at most this many characters of the body.
inline constexpr std::size_t kMaxErrorBodyChars = 1000;

// The model name of a request is logged with at most this many characters.
inline constexpr std::size_t kMaxLoggedModelChars = 160;

}  // namespace velmora::http_bridge
