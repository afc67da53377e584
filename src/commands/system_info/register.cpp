#include "commands/system_info/register.hpp"

#include "commands/system_info/system_info_command.hpp"

namespace velmora {
namespace {
using namespace rows;
}  // namespace

void register_system_info_commands(CommandRows& t) {
  t.push_back(command("get_runtime_system_info", Sync, &get_runtime_system_info));
}

}  // namespace velmora
