#pragma once
// The time limits of managed sessions (protocol/limits.hpp). Tests shorten them; the application
// keeps these values.
#include <chrono>

#include "commands/external_agent/protocol/limits.hpp"

namespace velmora::agent {

struct SessionTuning {
  // How long a request to the Codex app-server waits for its reply, from the flushed line.
  std::chrono::milliseconds codex_request_timeout = kCodexRequestTimeout;
  // How long a close waits for the supervising task to confirm the stop.
  std::chrono::milliseconds close_wait = kCloseWaitForFinished;
  // How long supervision waits for the output reader once the tree is killed, before it closes
  // its end of the pipe (a descendant that left the tree may still hold the other end).
  std::chrono::milliseconds reader_wait_after_kill = kReaderWaitAfterKill;
  // How long a Codex start's check of the app-server's settings may take.
  std::chrono::milliseconds app_server_check_timeout = kAppServerCheckTimeout;
};

}  // namespace velmora::agent
