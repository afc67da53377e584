#include "commands/update/register.hpp"

namespace velmora {
namespace {
using namespace rows;
}  // namespace

void register_update_commands(CommandRows& t) {
  t.push_back(pending("fetch_server_config", Async));
  t.push_back(pending("download_and_install_update", Async, arg<Text>("downloadUrl")));
}

}  // namespace velmora
