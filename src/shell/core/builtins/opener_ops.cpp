// plugin:opener: URLs within the opener's scope go to the system's default handler; items are
// shown in the file manager.
#include <filesystem>

#include "base/command_errors.hpp"
#include "shell/core/access_table.hpp"
#include "base/app_config.hpp"
#include "shell/core/builtins/builtin_table.hpp"
#include "shell/core/shell_core.hpp"

namespace velmora {

void register_opener_ops(BuiltinRegistry& r) {
  r.add("plugin:opener|open_url", [](const BuiltinCall& c) -> BuiltinResult {
    // The operation stays registered while the opener is off, so each call has to test this and
    // answer that the command was not found.
    if (!c.shell.opener_enabled())
      return std::unexpected(command_not_found(c.name));
    auto url = required_arg<std::string>(c, "url");
    if (!url) return std::unexpected(url.error());
    auto with = optional_arg<std::string>(c, "with");
    if (!with) return std::unexpected(with.error());
    // The scope check has to come before the platform call. The `with` value takes part in this
    // check and is not handed to open_url.
    if (auto allowed = check_opener_url(*c.shell.context().access, *url, *with); !allowed)
      return std::unexpected(allowed.error());
    if (auto opened = c.shell.platform().open_url(*url); !opened)
      return std::unexpected(fmt::format("Failed to open url {}: {}", *url, opened.error()));
    return Json(nullptr);
  });
  r.add("plugin:opener|reveal_item_in_dir", [](const BuiltinCall& c) -> BuiltinResult {
    if (!c.shell.opener_enabled())
      return std::unexpected(command_not_found(c.name));
    auto paths = required_arg<std::vector<std::string>>(c, "paths");
    if (!paths) return std::unexpected(paths.error());
    if (paths->empty()) return std::unexpected(std::string("no path to reveal"));
    std::vector<std::filesystem::path> items;
    // The whole list is checked before anything is shown, so one bad path rejects the call.
    for (const auto& p : *paths) {
      std::filesystem::path item(p);
      std::error_code ec;
      if (!item.is_absolute())
        return std::unexpected(fmt::format("Failed to reveal {}: the path is not absolute", p));
      // The error code overload keeps exists from throwing; a path that cannot be examined is
      // reported as not existing.
      if (!std::filesystem::exists(item, ec))
        return std::unexpected(fmt::format("Failed to reveal {}: the path does not exist", p));
      // Normalizing works on the text alone: "/a/./b/../c" becomes "/a/c", and symbolic links are
      // not followed.
      items.push_back(item.lexically_normal());
    }
    // A failure here concerns the whole list, but the message names its first path.
    if (auto shown = c.shell.platform().reveal_items(items); !shown)
      return std::unexpected(fmt::format("Failed to reveal {}: {}", (*paths)[0], shown.error()));
    return Json(nullptr);
  });
}

}  // namespace velmora
