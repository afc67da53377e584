#pragma once
// The limits of the external agent family, one block each: what it bounds and why. Every
// sub-folder of the family includes this one header, so it sits in the lowest of them. The
// broker's and the sessions' waits are the defaults of BrokerTuning and SessionTuning, which tests
// shorten.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmora::agent {

// ---- What the agents write -------------------------------------------------------------------

// One line of an agent's JSON output (or of a broker request or reply line), line end included:
// a longer line is refused rather than held, so an agent cannot make the process hold its output.
inline constexpr std::size_t kMaxJsonlRecordBytes = 262144;

// A JSON value an agent sends is kept only this deep and with this many entries per container;
// deeper or wider parts are cut, so that what reaches the page and the log stays small.
inline constexpr std::size_t kMaxAgentJsonDepth = 16;
inline constexpr std::size_t kMaxAgentJsonEntries = 256;

// A redacted agent text is cut to this many characters (and "...[truncated]").
inline constexpr std::size_t kMaxRedactedTextChars = 16384;

// An unknown method of the Codex app-server is logged cut to this many characters.
inline constexpr std::size_t kMaxLoggedMethodChars = 128;

// The agents' output is read through buffers of this size (the Claude Code reader, the MCP
// bridge's input, a broker connection's request, the broker client's reply).
inline constexpr std::size_t kClaudeReadBufferBytes = 8192;
inline constexpr std::size_t kInputBufferBytes = 8192;
inline constexpr std::size_t kRequestBufferBytes = 8192;
inline constexpr std::size_t kReplyBufferBytes = 8192;

// ---- Tools ------------------------------------------------------------------------------------

// A tool manifest holds at most this many tools, each with a name, description and input schema
// of at most these sizes; a tool result, an error code and a receipt id are bounded likewise.
// What a tool declares is sent to the agent with every turn, so each bound caps that cost.
inline constexpr std::size_t kMaxManifestTools = 64;
inline constexpr std::size_t kMaxToolNameBytes = 64;
inline constexpr std::size_t kMaxToolDescriptionBytes = 4096;
inline constexpr std::size_t kMaxToolSchemaBytes = 65536;
inline constexpr std::size_t kMaxToolResultBytes = 262144;
inline constexpr std::size_t kMaxErrorCodeChars = 128;
inline constexpr std::size_t kMaxReceiptIdChars = 256;

// ---- The broker ------------------------------------------------------------------------------

// The JSON text of a broker reply (without its line end) is at most this long; a reply line may
// be as long as that and its line end.
inline constexpr std::size_t kMaxBrokerReplyBytes = 278528;
inline constexpr std::size_t kMaxBrokerReplyLineBytes = kMaxBrokerReplyBytes + 1;

// A tool call waits this long for the interface's approval before it fails.
inline constexpr std::chrono::milliseconds kApprovalWait{600'000};

// A connection that has not sent its whole request line by then is closed without a reply.
inline constexpr std::chrono::milliseconds kMaxRequestReadTime{10'000};

// Connections that have not yet sent their whole request line, whoever opened them: past this
// the oldest of them is closed, so idle connections cannot keep an agent's request out.
inline constexpr std::size_t kMaxUnreadBrokerConnections = 64;

// Tool calls of one session that may wait for the interface at once; the next one is refused,
// so one agent cannot hold the broker for the others.
inline constexpr std::size_t kMaxWaitingCallsPerSession = 32;

// Abandoned calls remembered for their late resolutions; the oldest is forgotten past this.
inline constexpr std::size_t kMaxRememberedAbandonedCalls = 256;

// Connections waiting to be accepted by the broker's listening socket.
inline constexpr int kBrokerBacklog = 128;

// A connection descriptor file is at most this many bytes; a larger one is not read.
inline constexpr std::size_t kMaxDescriptorBytes = 16384;

// ---- Sessions --------------------------------------------------------------------------------

// A session's capability token expires this long after it was made.
inline constexpr std::uint64_t kSessionLifetimeMillis = 43'200'000;  // 12 hours

// A request to the Codex app-server waits this long for its reply; a close waits this long for
// the supervising task to confirm the stop; once the tree is killed, supervision waits this long
// for the output reader before it closes its end of the pipe.
inline constexpr std::chrono::milliseconds kCodexRequestTimeout{15000};
inline constexpr std::chrono::milliseconds kCloseWaitForFinished{5000};
inline constexpr std::chrono::milliseconds kReaderWaitAfterKill{5000};

// Ids of the completed turns a session remembers, so that a late event of one is recognised.
inline constexpr std::size_t kMaxRememberedCompletedTurns = 16;

// The sweep removes a temporary workspace older than the first age and a Codex workspace older
// than the second, so that a crash leaves no folder (and no copy of a credential) for long.
inline constexpr std::int64_t kMaxTemporaryWorkspaceAgeSeconds = 86'400;  // one day
inline constexpr std::int64_t kMaxCodexWorkspaceAgeSeconds = 2'592'000;   // 30 days

// A ".provider-thread-id" file of at most this many bytes is recognised on resume.
inline constexpr std::size_t kMaxThreadIdFileBytes = 512;

// The model catalog that `codex debug models` prints is read up to this many bytes (a current
// catalog is about a megabyte) within this time (printing it may mean a refresh over the network).
inline constexpr std::size_t kMaxModelCatalogBytes = 16 * 1024 * 1024;
inline constexpr auto kModelCatalogTimeout = std::chrono::seconds(20);
// What the application keeps of a Codex program beside its catalog (its identity and one flag)
// takes at most this many bytes more.
inline constexpr std::size_t kMaxProgramFactsExtraBytes = 64 * 1024;
// The app-server started on an empty input to check its settings ends within this time: it only
// reads its settings before it finds the input's end.
inline constexpr auto kAppServerCheckTimeout = std::chrono::seconds(10);

// ---- Turns and the page's requests -----------------------------------------------------------

// A prompt, a model id and a provider session id are at most these many bytes.
inline constexpr std::size_t kMaxPromptBytes = 65536;
inline constexpr std::size_t kMaxModelIdBytes = 128;
inline constexpr std::size_t kMaxProviderSessionIdBytes = 256;

// A turn carries at most this many image attachments; each has a reference id and a title of at
// most these sizes.
inline constexpr std::size_t kMaxTurnAttachments = 8;
inline constexpr std::size_t kMaxReferenceIdBytes = 128;
inline constexpr std::size_t kMaxAttachmentTitleBytes = 256;

// One attachment: the longest Base64 text still read is one byte shorter than the first bound,
// its decoded image at most the second; all decoded images of a turn at most the third. The
// images are written to the session's workspace, so these bound what a turn may write.
inline constexpr std::size_t kMaxAttachmentBase64Bytes = 27962035;
inline constexpr std::size_t kMaxAttachmentBytes = 20971520;         // 20 MiB decoded
inline constexpr std::uint64_t kMaxTurnAttachmentsBytes = 67108864;  // 64 MiB per turn

// The texts of a connection (its name, its client's name) are at most this many characters.
inline constexpr std::size_t kMaxConnectionTextChars = 256;

// ---- Probes and diagnostics ------------------------------------------------------------------

// A diagnostic command that has not ended within this time is ended with its tree; the runner
// then waits for the output pipes this long more.
inline constexpr auto kDiagnosticCommandTimeout = std::chrono::seconds(6);
inline constexpr auto kDiagnosticStreamGrace = std::chrono::seconds(1);

// A pump keeps at most this many bytes of a stream, read in pieces of the second size; the
// session's standard-error collector keeps at most this many bytes and returns at most this many
// characters, so a chatty agent costs no more than that.
inline constexpr std::size_t kMaxPumpKeptBytes = 32768;
inline constexpr std::size_t kPumpChunkBytes = 4096;
inline constexpr std::size_t kMaxSessionStderrKeptBytes = 8192;
inline constexpr std::size_t kMaxSessionStderrChars = 1024;

// A probe's status message is at most this many characters, and a version printed by an agent's
// program at most this many bytes.
inline constexpr std::size_t kMaxStatusMessageChars = 512;
inline constexpr std::size_t kMaxCliVersionBytes = 64;

}  // namespace velmora::agent
