#pragma once
// The rows of image and media operations.
#include "base/command_rows.hpp"

namespace velmora {

void register_image_commands(CommandRows& rows);

}  // namespace velmora
