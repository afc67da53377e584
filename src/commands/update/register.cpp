#include "commands/update/register.hpp"

#include "commands/update/installer.hpp"
#include "commands/update/server_config.hpp"

namespace velmora {
namespace {
using namespace rows;
}  // namespace

void register_update_commands(CommandRows& t) {
  t.push_back(command("fetch_server_config", Async, &update::fetch_server_config));
  t.push_back(command("download_and_install_update", Async, &update::download_and_install_update,
                      arg<Text>("downloadUrl")));
}

}  // namespace velmora
