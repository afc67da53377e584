#pragma once
// The managed state of the application: one value per type for the whole process, owned here so
// that a test can build a fresh set. The shell hands references to commands that declare them.
#include <memory>

namespace velmora {

class ProjectDb;
class PortabilityJobs;
class ExternalAgentState;
namespace ai {
class LazyProviderRegistry;
}

struct AppState {
  std::shared_ptr<ProjectDb> project_db;
  std::shared_ptr<PortabilityJobs> portability_jobs;
  std::shared_ptr<ExternalAgentState> external_agent;
  // The built-in image-service clients, built by the first command that needs them.
  std::shared_ptr<ai::LazyProviderRegistry> provider_registry;

  // A fresh set: an empty project store, no cancelled bundle jobs, a new agent runtime state.
  static std::shared_ptr<AppState> create();
};

}  // namespace velmora
