#!/usr/bin/env bash
# Feeds tools/check_layers.sh small source trees, each with one fault, and one clean tree. Each
# fault must be refused with the include or the symbol that shows it; the clean tree must pass
# with nothing printed. The trees of the symbol faults are compiled with g++ -c into the layout of
# a CMake build folder, and their includes alone must pass.
set -uo pipefail
checker="$(cd "$(dirname "$0")/../.." && pwd)/tools/check_layers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# file PATH LINE...: writes PATH under the current tree's src/, one argument a line.
file() {
  local path="$tree/src/$1"
  shift
  mkdir -p "$(dirname "$path")"
  printf '%s\n' "$@" >"$path"
}

# Compiles every .cpp of the current tree to build/CMakeFiles/lib.dir/src/<path>.o.
compile() {
  local source object
  (cd "$tree/src" && find . -name '*.cpp' | sed 's#^\./##') | while read -r source; do
    object="$tree/build/CMakeFiles/lib.dir/src/$source.o"
    mkdir -p "$(dirname "$object")"
    g++ -std=c++17 -c -I "$tree/src" "$tree/src/$source" -o "$object" || return 1
  done
}

# The trees. Each case function writes its tree and prints the lines the checker must print.

case_base_includes_app() {
  file base/app_handle.cpp '#include "app/entry.hpp"'
  file app/entry.hpp '#pragma once'
  echo 'base/app_handle.cpp:1: base (2) includes app (7), a higher layer: #include "app/entry.hpp"'
}

case_providers_include_a_family() {
  file providers/registry.cpp '#include "util/json.hpp"' '#include "commands/generation/jobs.hpp"'
  file util/json.hpp '#pragma once'
  file commands/generation/jobs.hpp '#pragma once'
  echo 'providers/registry.cpp:2: providers (4) includes commands/generation (5), a higher layer:' \
    '#include "commands/generation/jobs.hpp"'
}

case_shell_includes_a_family() {
  file shell/core/builtins/open.cpp '#include "commands/image/media_store.hpp"'
  file commands/image/media_store.hpp '#pragma once'
  echo 'shell/core/builtins/open.cpp:1: shell/core (5) includes commands/image (5), folders that' \
    'never include each other: #include "commands/image/media_store.hpp"'
}

# The transport ranks below the families, so only the rule that keeps them apart refuses it.
case_family_includes_the_shell() {
  file commands/http_bridge/bridge.cpp '#  include "shell/loopback_http/server.hpp"'
  file shell/loopback_http/server.hpp '#pragma once'
  echo 'commands/http_bridge/bridge.cpp:1: commands/http_bridge (5) includes shell/loopback_http (4),' \
    'folders that never include each other: #  include "shell/loopback_http/server.hpp"'
}

case_layer_includes_its_own_rank() {
  file image_codec/codec.cpp '#include "network/route.hpp"'
  file network/route.hpp '#pragma once'
  echo 'image_codec/codec.cpp:1: image_codec (3) includes network (3), a folder of the same rank:' \
    '#include "network/route.hpp"'
}

case_cycle_between_families() {
  file commands/image/media.cpp '#include "commands/jianying/draft.hpp"'
  file commands/image/media.hpp '#pragma once'
  file commands/jianying/draft.cpp '#include "commands/image/media.hpp"'
  file commands/jianying/draft.hpp '#pragma once'
  echo 'cycle: commands/image -> commands/jianying -> commands/image'
  echo '  commands/image/media.cpp:1: #include "commands/jianying/draft.hpp"'
  echo '  commands/jianying/draft.cpp:1: #include "commands/image/media.hpp"'
}

# Through the files directly in the family, which count as one sub-folder of their own.
case_cycle_between_sub_folders() {
  file commands/external_agent/register.cpp '#include "commands/external_agent/broker/server.hpp"'
  file commands/external_agent/state.hpp '#pragma once'
  file commands/external_agent/broker/server.hpp '#pragma once'
  file commands/external_agent/broker/server.cpp '#include "commands/external_agent/session/session.hpp"'
  file commands/external_agent/session/session.hpp '#pragma once'
  file commands/external_agent/session/session.cpp '#include "commands/external_agent/state.hpp"'
  echo 'cycle: commands/external_agent/broker -> commands/external_agent/session ->' \
    'commands/external_agent/. -> commands/external_agent/broker'
  echo '  commands/external_agent/broker/server.cpp:1: #include "commands/external_agent/session/session.hpp"'
  echo '  commands/external_agent/session/session.cpp:1: #include "commands/external_agent/state.hpp"'
  echo '  commands/external_agent/register.cpp:1: #include "commands/external_agent/broker/server.hpp"'
}

case_folder_without_rank() {
  file scratch/notes.cpp '// nothing'
  echo 'scratch/notes.cpp: its folder has no rank in tools/check_layers.sh'
}

# Declared in base, defined only in app: base's includes are clean, its object is not.
case_base_declares_what_only_app_defines() {
  objects=1
  file base/command_errors.hpp '#pragma once' '#include <string>' 'std::string invalid_args(int n);'
  file base/command_spec.cpp '#include "base/command_errors.hpp"' \
    'std::string describe(int n) { return invalid_args(n); }'
  file app/dispatch.cpp '#include "base/command_errors.hpp"' \
    'std::string invalid_args(int n) { return std::to_string(n); }'
  echo 'base/command_spec.cpp: base (2) needs invalid_args[abi:cxx11](int), defined only in app (7)' \
    'by app/dispatch.cpp'
}

# A family that calls what only a family above it defines closes a cycle that no include shows.
case_family_symbol_closes_a_cycle() {
  objects=1
  file commands/image/crop.hpp '#pragma once' 'int crop_margin();'
  file commands/image/crop.cpp '#include "commands/image/crop.hpp"' 'int crop_width() { return 2 * crop_margin(); }'
  file commands/jianying/export.cpp '#include "commands/image/crop.hpp"' 'int crop_margin() { return 4; }'
  echo 'cycle: commands/jianying -> commands/image -> commands/jianying'
  echo '  commands/jianying/export.cpp:1: #include "commands/image/crop.hpp"'
  echo '  commands/image/crop.cpp: needs crop_margin(), defined in commands/jianying/export.cpp'
}

# Every kind of include the layering allows, with symbols used across the same lines.
case_clean_tree() {
  objects=1
  file util/text.hpp '#pragma once' 'int text_width();'
  file util/text.cpp '#include "util/text.hpp"' 'int text_width() { return 3; }'
  file platform/files.cpp '#include "util/text.hpp"' 'int file_width() { return text_width(); }'
  file platform/process/tree.hpp '#pragma once' 'int tree_depth();'
  file platform/process/tree.cpp '#include "platform/process/tree.hpp"' 'int tree_depth() { return 1; }'
  file base/executor.hpp '#pragma once' 'int executor_threads();'
  file base/executor.cpp '#include "base/executor.hpp"' '#include "platform/process/tree.hpp"' \
    'int executor_threads() { return tree_depth(); }'
  file image_codec/codec.hpp '#pragma once' 'int codec_depth();'
  file image_codec/codec.cpp '#include "image_codec/codec.hpp"' '#include "base/executor.hpp"' \
    'int codec_depth() { return executor_threads(); }'
  file network/route.hpp '#pragma once' 'int route_count();'
  file network/route.cpp '#include "network/route.hpp"' 'int route_count() { return 2; }'
  file providers/client.cpp '#include "network/route.hpp"' 'int client_routes() { return route_count(); }'
  file shell/loopback_http/server.hpp '#pragma once' 'int server_port();'
  file shell/loopback_http/server.cpp '#include "shell/loopback_http/server.hpp"' '#include "base/executor.hpp"' \
    'int server_port() { return executor_threads(); }'
  file shell/core/router.hpp '#pragma once' 'int router_port();'
  file shell/core/router.cpp '#include "router_local.hpp"' '#include "shell/loopback_http/server.hpp"' \
    'int router_port() { return server_port() + local_offset(); }'
  file shell/core/router_local.hpp '#pragma once' 'inline int local_offset() { return 1; }'
  file shell/page_scripts/scripts.hpp '#pragma once'
  file shell/headless/backend.hpp '#pragma once' 'int backend_port();'
  file shell/headless/backend.cpp '#include "shell/core/router.hpp"' '#include "shell/page_scripts/scripts.hpp"' \
    'int backend_port() { return router_port(); }'
  file commands/image/crop.hpp '#pragma once' 'int crop_depth();'
  file commands/image/crop.cpp '#include "commands/image/crop.hpp"' '#include "image_codec/codec.hpp"' \
    '#include "commands/image/sheet/merge.hpp"' 'int crop_depth() { return codec_depth() + merge_cells(); }'
  file commands/image/sheet/merge.hpp '#pragma once' 'int merge_cells();'
  file commands/image/sheet/merge.cpp '#include "commands/image/sheet/merge.hpp"' \
    '#include "commands/image/media/store.hpp"' 'int merge_cells() { return store_size(); }'
  file commands/image/media/store.hpp '#pragma once' 'int store_size();'
  file commands/image/media/store.cpp '#include "commands/image/media/store.hpp"' 'int store_size() { return 5; }'
  file commands/jianying/draft.cpp '#include "commands/image/crop.hpp"' \
    'int draft_depth() { return crop_depth(); }'
  file commands/generation/jobs.cpp '#include "network/route.hpp"' 'int job_routes() { return route_count(); }'
  file app/entry.hpp '#pragma once' 'int run_entry();'
  file app/entry.cpp '#include "app/entry.hpp"' '#include "shell/core/router.hpp"' \
    '#include "commands/image/crop.hpp"' 'int run_entry() { return router_port() + crop_depth(); }'
  file main.cpp '#include "app/entry.hpp"' '#include "shell/headless/backend.hpp"' \
    'int main() { return run_entry() + backend_port(); }'
}

passed=0
failed=0
for case in $(declare -F | awk '$3 ~ /^case_/ { print $3 }'); do
  tree="$work/${case#case_}"
  objects=0
  case_output="$work/${case#case_}.expected"
  mkdir -p "$tree/src"
  "$case" >"$case_output"
  problem=""
  if ((objects)); then
    compile || problem="the tree does not compile"
  fi
  if [[ -z "$problem" ]]; then
    output="$(bash "$checker" "$tree/src" 2>&1)"
    status=$?
    if ((objects)); then
      [[ $status -eq 0 && -z "$output" ]] || problem="its includes alone were refused: $output"
      output="$(bash "$checker" "$tree/src" --objects "$tree/build" 2>&1)"
      status=$?
    fi
  fi
  if [[ -n "$problem" ]]; then
    :
  elif [[ ! -s "$case_output" ]]; then
    [[ $status -eq 0 && -z "$output" ]] || problem="exit $status, printed: $output"
  elif [[ $status -ne 1 ]]; then
    problem="exit $status (not 1), printed: $output"
  elif [[ "$output" != "$(cat "$case_output")" ]]; then
    problem="printed: $output"$'\n'"expected: $(cat "$case_output")"
  fi
  if [[ -z "$problem" ]]; then
    echo "ok ${case#case_}"
    passed=$((passed + 1))
  else
    echo "FAIL ${case#case_}: $problem"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
