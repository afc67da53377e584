#include "commands/system_info/system_info_command.hpp"

#include "platform/host_description.hpp"

namespace velmora {

CommandResult get_runtime_system_info() {
  auto info = system_info::describe_runtime_system();
  Json result = Json::object();
  result["osName"] = info.os_name;
  result["osVersion"] = info.os_version;
  result["osBuild"] = info.os_build;
  return result;
}

}  // namespace velmora
