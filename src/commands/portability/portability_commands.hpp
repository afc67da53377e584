#pragma once
// The bundle commands and the cancel request.
#include <string>

#include "base/command_spec.hpp"

namespace velmora {

class PortabilityJobs;
class ProjectDb;
struct ProjectImportMode;

CommandResult export_project_bundle(const std::string& project_id,
                                    const std::string& destination_path, const std::string& job_id,
                                    AppHandle& app, PortabilityJobs& jobs, ProjectDb& db);
CommandResult import_project_bundle(const std::string& path, const ProjectImportMode& mode,
                                    const std::string& imported_suffix, const std::string& job_id,
                                    AppHandle& app, PortabilityJobs& jobs, ProjectDb& db);
CommandResult inspect_project_bundle(const std::string& path, const std::string& job_id,
                                     AppHandle& app, PortabilityJobs& jobs);
CommandResult cancel_portability_operation(const std::string& job_id, AppHandle& app,
                                           PortabilityJobs& jobs);

}  // namespace velmora
