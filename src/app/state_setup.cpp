#include "app/state_setup.hpp"

#include "commands/dreamina/cli_runs.hpp"
#include "commands/dreamina/network_diagnosis.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/generation/active_generation_jobs.hpp"
#include "commands/http_bridge/bridge_client.hpp"
#include "commands/image/clipboard_commands.hpp"
#include "commands/image/media/remote_download.hpp"
#include "commands/image/sheet/overlay.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/project_state/project_db.hpp"
#include "providers/provider_registry.hpp"

namespace velmora {

std::shared_ptr<AppState> create_app_state() {
  auto state = std::make_shared<AppState>();
  state->manage(std::make_shared<ProjectDb>());
  state->manage(std::make_shared<PortabilityJobs>());
  state->manage(new_external_agent_state());
  // The built-in image-service clients, built by the first command that needs them.
  state->manage(std::make_shared<providers::LazyProviderRegistry>());
  // The generation jobs whose background task runs in this process.
  state->manage(std::make_shared<ActiveGenerationJobs>());
  // The Dreamina tool runs alive, ended with the application.
  state->manage(std::make_shared<dreamina::DreaminaRuns>());
  // The storyboard sheets' text font, searched on the first merge that draws text.
  state->manage(std::make_shared<media::OverlayFont>());
  // The HTTP bridge's shared clients of the routes "system" and "direct", built on first use.
  state->manage(std::make_shared<http_bridge::BridgeClients>());
  // The media downloads' shared clients of the routes "system" and "direct", built on first use.
  state->manage(std::make_shared<media::MediaClients>());
  // The clipboard of the image commands: the display's tools until a window backend installs its
  // own.
  state->manage(media::new_clipboard_slot());
  // The Dreamina web service that the network diagnosis probes.
  state->manage(std::make_shared<dreamina::NetworkDiagnosisSettings>(
      dreamina::default_network_diagnosis_settings()));
  return state;
}

}  // namespace velmora
