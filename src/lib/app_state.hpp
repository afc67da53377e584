#pragma once
// The managed state of the application: one value per type for the whole process, owned here so
// that a test can build a fresh set. The shell hands references to commands that declare them.
#include <memory>

namespace velmora {

class ProjectDb;
class PortabilityJobs;
class ExternalAgentState;

struct AppState {
  std::shared_ptr<ProjectDb> project_db;
  std::shared_ptr<PortabilityJobs> portability_jobs;
  std::shared_ptr<ExternalAgentState> external_agent;

  // A fresh set: an empty project store, no cancelled bundle jobs, a new agent runtime state.
  static std::shared_ptr<AppState> create();
};

}  // namespace velmora
