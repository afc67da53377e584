#pragma once
// The time limits of managed sessions. Tests shorten them; the application keeps these values.
#include <chrono>

namespace velmora::agent {

inline constexpr std::chrono::milliseconds kCodexRequestTimeout{15000};
inline constexpr std::chrono::milliseconds kCloseWaitForFinished{5000};
inline constexpr std::chrono::milliseconds kReaderWaitAfterKill{5000};

struct SessionTuning {
  // How long a request to the Codex app-server waits for its reply, from the flushed line.
  std::chrono::milliseconds codex_request_timeout = kCodexRequestTimeout;
  // How long a close waits for the supervising task to confirm the stop.
  std::chrono::milliseconds close_wait = kCloseWaitForFinished;
  // How long supervision waits for the output reader once the tree is killed, before it closes
  // its end of the pipe (a descendant that left the tree may still hold the other end).
  std::chrono::milliseconds reader_wait_after_kill = kReaderWaitAfterKill;
};

}  // namespace velmora::agent
