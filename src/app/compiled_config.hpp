#pragma once
// The configuration compiled into the program.
#include <memory>

#include "shell/core/shell_context.hpp"

namespace velmora {

// Builds the whole context around the asset table. Throws only on a constant that fails to parse.
std::shared_ptr<const ShellContext> build_app_context(std::shared_ptr<const AssetTable> assets);

// The body of the configuration thread.
std::shared_ptr<const ShellContext> build_app_context_on_thread(
    std::shared_ptr<const AssetTable> assets);

}  // namespace velmora
