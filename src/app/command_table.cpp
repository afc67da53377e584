// The command surface: every family declares its own rows; the table gathers them in this order.
#include "app/dispatch.hpp"
#include "app/reveal.hpp"
#include "commands/diagnostic_log/register.hpp"
#include "commands/dreamina/register.hpp"
#include "commands/external_agent/register.hpp"
#include "commands/generation/register.hpp"
#include "commands/http_bridge/register.hpp"
#include "commands/image/register.hpp"
#include "commands/jianying/register.hpp"
#include "commands/portability/register.hpp"
#include "commands/project_state/register.hpp"
#include "commands/system_info/register.hpp"
#include "commands/update/register.hpp"

namespace velmora {
namespace {

// Order matters here: each family appends its rows to the same list, so frontend_ready comes first
// and the families follow in call order.
CommandRows build_table() {
  CommandRows t;
  // Only a capacity hint, so that appending need not move rows already added; a table that
  // outgrows it still works.
  t.reserve(86);
  t.push_back(command("frontend_ready", CommandMode::Sync, &frontend_ready, app));
  register_system_info_commands(t);
  register_diagnostic_log_commands(t);
  register_project_state_commands(t);
  register_generation_commands(t);
  register_image_commands(t);
  register_external_agent_commands(t);
  register_dreamina_commands(t);
  register_portability_commands(t);
  register_jianying_commands(t);
  register_http_bridge_commands(t);
  register_update_commands(t);
  return t;
}

}  // namespace

std::span<const CommandSpec> command_table() {
  // Built once, on the first call, even if several threads arrive together; the returned span
  // views this static and stays valid until the program exits.
  static const CommandRows table = build_table();
  return table;
}

}  // namespace velmora
