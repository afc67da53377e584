#pragma once

namespace velmora {

// Registers the WebKitGTK window backend as the shell's window factory.
void register_gtk_backend();

}  // namespace velmora
