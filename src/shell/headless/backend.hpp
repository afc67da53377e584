#pragma once
// The headless shell: the same shell core with virtual windows, serving the page and the command
// surface on 127.0.0.1 (see http_server.hpp). Selected with VELMORA_SHELL=headless; listens on
// $VELMORA_HEADLESS_PORT (default 0, any free port) and, once running, writes
// {"url":...,"port":...,"token":...} to $VELMORA_HEADLESS_INFO with mode 0600.
#include <memory>

#include "shell/core/builder.hpp"

namespace velmora {

std::unique_ptr<ShellBackend> make_headless_backend();

// Registers the headless shell as the shell's headless factory.
void register_headless_backend();

}  // namespace velmora
