#pragma once
// Starting a program that outlives the call and is never waited for: it runs in a session of its
// own, with the environment and working folder of this process and none of its open files but the
// three standard streams, and leaves no zombie behind.
#include <expected>
#include <string>
#include <vector>

namespace velmora {

// Starts `program` (a path) with `args` after it. Fails with the system's description when the
// program cannot be started.
std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace velmora
