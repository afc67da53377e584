#pragma once
// The settings backup files: one UTF-8 text of at most 16 MiB at a path the page chooses.
#include <cstdint>
#include <string>

#include "base/command_spec.hpp"
#include "commands/portability/limits.hpp"

namespace velmora {

CommandResult read_portability_text_file(const std::string& path);
CommandResult write_portability_text_file(const std::string& path, const std::string& content,
                                          AppHandle& app);

}  // namespace velmora
