#pragma once
// The limits of the loopback HTTP transport, one block each: what it bounds and why. Each server
// may narrow them in its ServerLimits; these are the transport's own.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora::http1 {

// ---- Request heads ---------------------------------------------------------------------------

// The request line and the header fields together; a longer head is refused with 431. Larger lets
// each connection hold more before it has shown a request; smaller refuses clients with many
// cookies or long targets.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// One chunk-size line of a chunked body (the size in hexadecimal and its extensions); a longer
// line is refused, so extensions cannot be used to hold a connection's memory.
inline constexpr std::size_t kMaxChunkLineBytes = 1024;

// A request's head must arrive whole within this time from its first byte (or from the accept):
// a client that trickles its head holds a connection no longer than this.
inline constexpr std::chrono::milliseconds kHeaderDeadline = std::chrono::seconds(5);

// ---- Connections -----------------------------------------------------------------------------

// A kept-alive connection with no new request for this long is closed: longer keeps descriptors
// of gone clients, shorter makes a page connect again between its calls.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(5);

// Connections that have not yet shown an admitted request, all together; past this number the
// oldest of them is closed, so idle sockets cannot use up the descriptors that clients need.
inline constexpr std::size_t kMaxUnprovenConnections = 256;

// Connections whose admitted head waits for its body, all together, counted apart from the
// unproven ones; past this number the oldest of them is closed. When the process is out of
// descriptors, the oldest unproven connection makes room for a new one, else the oldest of these.
inline constexpr std::size_t kMaxConnectionsAwaitingBody = 256;

// Connections waiting to be accepted by the kernel's queue; a burst beyond it is refused there.
inline constexpr int kListenBacklog = 1024;

// After a refusal the connection's send side is shut at once; what the client still sends is
// read and dropped for at most this long and this many bytes, so that it can read the answer
// without the connection being held for long.
inline constexpr std::chrono::milliseconds kMaxLingerTime = std::chrono::seconds(1);
inline constexpr std::size_t kMaxLingerBytes = 1024 * 1024;

// ---- Request bodies --------------------------------------------------------------------------

// A body that makes no progress for this long is dropped with its connection.
inline constexpr std::chrono::milliseconds kBodyStallTimeout = std::chrono::seconds(30);

// A body must arrive whole within this time and one second more for each kBodyMinimumRate bytes
// (declared, or received so far when chunked), however steadily its bytes trickle in: a slow body
// holds its share of the bodies in flight only that long.
inline constexpr std::chrono::milliseconds kBodyGrace = std::chrono::seconds(30);
inline constexpr std::uint64_t kBodyMinimumRate = 64 * 1024;

// From kBodyRateStart after its first byte was awaited on, a body must keep the minimum rate
// over the last kBodyRateWindow (over all of its time while that is shorter), less one tenth of
// the window for the unevenness of a sender at the minimum rate; a body that falls below it is
// dropped with its connection, so a slow body holds its share of the bodies in flight for little
// longer than the start and the window together.
inline constexpr std::chrono::milliseconds kBodyRateStart = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kBodyRateWindow = std::chrono::seconds(10);

// The largest read into a body of declared length at once: larger holds more of a connection's
// buffer ahead of what arrived, smaller costs more reads for a large body.
inline constexpr std::size_t kMaxBodyReadBytes = 4 * 1024 * 1024;

// ---- Replies ---------------------------------------------------------------------------------

// A stream whose client takes none of what is written for this long is closed, so a client that
// stops reading cannot make the server queue its events without end.
inline constexpr std::chrono::milliseconds kStreamStallTimeout = std::chrono::seconds(30);

// Bytes read from a socket at a time, and the size of one piece of a file body: what one
// connection holds per read or write.
inline constexpr std::size_t kSocketReadBytes = 16 * 1024;
inline constexpr std::size_t kFileBodyPieceBytes = 64 * 1024;

// Threads that read file bodies and do the handlers' heavier work; more cost threads that mostly
// wait, fewer let one slow disk hold every file reply.
inline constexpr int kWorkerThreads = 4;

}  // namespace velmora::http1
