#pragma once
// The bundle commands and the cancel request.
#include <string>

#include "base/command_spec.hpp"

namespace velmora {

class PortabilityJobs;

CommandResult inspect_project_bundle(const std::string& path, const std::string& job_id,
                                     AppHandle& app, PortabilityJobs& jobs);
CommandResult cancel_portability_operation(const std::string& job_id, AppHandle& app,
                                           PortabilityJobs& jobs);

}  // namespace velmora
