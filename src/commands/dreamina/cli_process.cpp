#include "commands/dreamina/cli_process.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora::dreamina {

// Starting programs comes with the platform's process trees; until they are in place no run can
// start.
std::expected<CliProcessOutput, std::string> run_cli_process(const std::filesystem::path&,
                                                             const std::vector<std::string>&,
                                                             const std::vector<std::string>&,
                                                             DreaminaRuns&) {
  return std::unexpected(fmt::format("{} (os error {})", std::strerror(ENOSYS), ENOSYS));
}

}  // namespace velmora::dreamina
