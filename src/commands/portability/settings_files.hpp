#pragma once
// The settings backup files: one UTF-8 text of at most 16 MiB at a path the page chooses.
#include <cstdint>
#include <string>

#include "base/command_spec.hpp"

namespace velmora {

inline constexpr std::uint64_t kSettingsFileLimit = 16'777'216;

CommandResult read_portability_text_file(const std::string& path);
CommandResult write_portability_text_file(const std::string& path, const std::string& content,
                                          AppHandle& app);

}  // namespace velmora
