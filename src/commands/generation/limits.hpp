#pragma once
// The limits of the generation family, one block each: what it bounds and why.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora {

// ---- Jobs the page records -------------------------------------------------------------------

// A page's job list holds at most this many jobs per call, whatever it asks for: the list is read
// from the database and sent whole, so a larger one costs one answer its size.
inline constexpr std::uint32_t kMaxJobListLimit = 500;

// The texts of a job that the page sends are cut to these many characters before they are
// stored: the job id, the short words (media type, status, phase, network route), the provider
// id and the model id. Longer ones only grow every row and every list.
inline constexpr std::size_t kMaxJobIdChars = 96;
inline constexpr std::size_t kMaxJobWordChars = 32;
inline constexpr std::size_t kMaxProviderIdChars = 96;
inline constexpr std::size_t kMaxJobModelIdChars = 160;

// ---- What a service returns for a job --------------------------------------------------------

// A provider's task id longer than this is not kept (it is no id, and it would be sent back on
// every poll); likewise an error category longer than its bound.
inline constexpr std::size_t kMaxJobTaskIdBytes = 256;
inline constexpr std::size_t kMaxJobCategoryBytes = 64;

// A result longer than this is no path or URL to store; a result of bare Base64 longer than the
// second bound is an inline payload, which the database does not take.
inline constexpr std::size_t kMaxJobResultBytes = 4096;
inline constexpr std::size_t kMaxBareBase64ResultBytes = 300;

// The poll descriptor a service returns is kept only this deep, with this many entries per
// container and strings of at most this many bytes: it is stored with the job and sent on each
// poll, so what a service returns cannot grow the row without bound.
inline constexpr std::size_t kMaxPollDescriptorDepth = 4;
inline constexpr std::size_t kMaxPollDescriptorEntries = 32;
inline constexpr std::size_t kMaxPollDescriptorStringBytes = 512;

// ---- Writing an outcome that has arrived ------------------------------------------------------

// An outcome that a service answered (an image, a task id) is written again while its row cannot
// be written (another program holds the database's lock, the disk is full), first after the
// shorter wait and then after twice the last wait, at most the longer one: it lands within that
// long of the moment the row can be written again, however long that took. Each try itself waits
// up to the database's busy timeout (3 s) for another writer's lock.
inline constexpr std::chrono::milliseconds kFirstOutcomeRetryWait{100};
inline constexpr std::chrono::milliseconds kMaxOutcomeRetryWait{2000};

// ---- Redaction of job texts ------------------------------------------------------------------

// A redacted job text (an error from a service) is at most this many characters: longer only
// stores more of a provider's body, which may echo what was sent.
inline constexpr std::size_t kMaxRedactedJobChars = 2000;

// A token of Base64 longer than this is a payload and is replaced by the payload marker.
inline constexpr std::size_t kMaxPayloadTokenBytes = 160;

// Keys shorter than this are not searched for: a one-letter key would wreck every text.
inline constexpr std::size_t kMinRedactedKeyBytes = 8;

}  // namespace velmora
