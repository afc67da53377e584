/*
 * Fills every AppState member with a newly requested object; it lives here because make_shared
 * needs the complete types, and a plainly constructed AppState holds only null pointers.
 */
#include "lib/app_state.hpp"

#include "ai/registry.hpp"
#include "commands/external_agent/state.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/project_state/project_db.hpp"

namespace velmora {

std::shared_ptr<AppState> AppState::create() {
  auto state = std::make_shared<AppState>();
  state->project_db = std::make_shared<ProjectDb>();
  state->portability_jobs = std::make_shared<PortabilityJobs>();
  state->external_agent = new_external_agent_state();
  state->provider_registry = std::make_shared<ai::LazyProviderRegistry>();
  return state;
}

}  // namespace velmora
