// The WebKitGTK window backend.
#include "shell/gtk/backend.hpp"

#include "shell/core/builder.hpp"

namespace velmora {

void register_gtk_backend() {}

}  // namespace velmora
