/*
 * Gives each dialog kind its fixed lower-case name.
 */
#include "shell/core/platform.hpp"
#include "util/json.hpp"

namespace velmora {

std::string_view dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::Message:
      return "message";
    case DialogKind::Ask:
      return "ask";
    case DialogKind::Confirm:
      return "confirm";
    case DialogKind::Open:
      return "open";
    case DialogKind::Save:
      return "save";
  }
  // Reached only by a value outside the enumerators, which then reads as a plain message.
  return "message";
}

}  // namespace velmora
