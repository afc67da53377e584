#!/usr/bin/env bash
# Checks the layering of the source tree and prints every fault; prints nothing when clean.
#
#   tools/check_layers.sh [SOURCE_DIR] [--objects BUILD_DIR]
#
# SOURCE_DIR defaults to the src/ beside this script. Every file belongs to the longest folder of
# the rank table below that holds it. An include of another folder needs a folder of lower rank;
# the folders of one APART line never include each other, whatever their ranks; the folders that
# a `/*` line ranks (the command families) may include each other at the same rank, but not in a
# cycle, and neither may the sub-folders of one such folder (its files directly in it count as
# one more node, written `folder/.`).
#
# Includes cannot show a function declared in a lower layer and defined only in a higher one.
# With --objects the symbols of the build's objects can: an object CMakeFiles/<target>.dir/src/
# <path>.o belongs to the folder of src/<path>, and each symbol it needs that only a folder it
# must not reach defines is a fault; a symbol that only a sibling family (or sub-folder) defines
# is an edge of the cycle check like an include.
set -euo pipefail

# The ranks, bottom up. A line `parent/*` ranks every folder directly in parent.
RANKS='
util                 0
platform             1
base                 2
image_codec          3
network              3
providers            4
shell/loopback_http  4
shell/core           5
shell/page_scripts   5
commands/*           5
shell/headless       6
shell/gtk            6
app                  7
main.cpp             8
'
# Folders that never include each other.
APART='
shell/*  commands/*
shell/*  providers
'

script_dir="$(cd "$(dirname "$0")" && pwd)"
src="$script_dir/../src"
objects=""
while (($#)); do
  case "$1" in
    --objects)
      objects="$(cd "${2:?--objects needs a build folder}" && pwd)"
      shift 2
      ;;
    *)
      src="$1"
      shift
      ;;
  esac
done
cd "$src"
if [[ -n "$objects" ]] && ! command -v nm >/dev/null; then
  echo "check_layers.sh: --objects needs nm (binutils)" >&2
  exit 2
fi

sources_pattern='.*\.\(cpp\|hpp\|cc\|h\|inl\|ipp\)'
{
  awk 'NF == 2 { print "R\t" $1 "\t" $2 }' <<<"$RANKS"
  awk 'NF == 2 { print "A\t" $1 "\t" $2 }' <<<"$APART"
  find . -type f -regex "$sources_pattern" | sed 's#^\./##' | sort | sed 's#^#F\t#'
  # file:line:text of every quoted include.
  find . -type f -regex "$sources_pattern" -print0 | sort -z |
    { xargs -0 -r grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true; } |
    sed 's#^\./##; s#^#I\t#'
  if [[ -n "$objects" ]]; then
    # "<path after /src/>.o: symbol type ..." of every global symbol; only objects whose source
    # is still in the tree count (a build folder keeps the objects of removed files).
    find "$objects" -type f -path '*/CMakeFiles/*.dir/src/*.o' -print0 | sort -z |
      { xargs -0 -r nm -A -P 2>/dev/null || true; } |
      awk '$3 ~ /^[UTWVDBRCGSiu]$/ { sub(/^.*\/CMakeFiles\/[^\/]*\.dir\/src\//, "", $1);
                                     sub(/\.o:$/, "", $1); print "S\t" $1 "\t" $3 "\t" $2 }'
  fi
} | awk -F '\t' '
  function unit_of(path,    dir, best, key, prefix, rest) {
    if (path in unit_cache) return unit_cache[path]
    best = ""
    if (path in rank) best = path
    for (key in rank) {
      if (key ~ /\/\*$/) {
        prefix = substr(key, 1, length(key) - 1)
        if (substr(path, 1, length(prefix)) != prefix) continue
        rest = substr(path, length(prefix) + 1)
        if (index(rest, "/") == 0) continue
        dir = prefix substr(rest, 1, index(rest, "/") - 1)
        if (length(dir) > length(best)) { best = dir; family[dir] = key }
      } else if (substr(path, 1, length(key) + 1) == key "/" && length(key) > length(best)) {
        best = key
      }
    }
    unit_cache[path] = best
    return best
  }
  function rank_of(unit) { return (unit in family) ? rank[family[unit]] : rank[unit] }
  # The place of a file in the cycle check: inside a family its sub-folder, or `family/.` for
  # the files directly in it; elsewhere its folder.
  function place_of(path,    unit, rest) {
    unit = unit_of(path)
    if (!(unit in family)) return unit
    rest = substr(path, length(unit) + 2)
    if (index(rest, "/") == 0) return unit "/."
    return unit "/" substr(rest, 1, index(rest, "/") - 1)
  }
  function matches(unit, pattern,    prefix) {
    if (pattern !~ /\/\*$/) return unit == pattern
    prefix = substr(pattern, 1, length(pattern) - 1)
    return substr(unit, 1, length(prefix)) == prefix
  }
  function apart(a, b,    i) {
    for (i = 1; i <= napart; i++)
      if ((matches(a, apart_a[i]) && matches(b, apart_b[i])) ||
          (matches(a, apart_b[i]) && matches(b, apart_a[i]))) return 1
    return 0
  }
  # "ok", "peer" (siblings of one `/*` line: allowed without a cycle), or why it is refused.
  function verdict(from, to) {
    if (from == to) return "ok"
    if (apart(from, to)) return "folders that never include each other"
    if (rank_of(to) < rank_of(from)) return "ok"
    if (rank_of(to) > rank_of(from)) return "a higher layer"
    if ((from in family) && (to in family) && family[from] == family[to]) return "peer"
    return "a folder of the same rank"
  }
  function add_edge(a, b, why) {
    if ((a, b) in edge) return
    edge[a, b] = why
    if (!(a in adjacency)) { nodes[++nnodes] = a; adjacency[a] = "" }
    adjacency[a] = adjacency[a] " " b
  }
  function fault(text) { print text; bad = 1 }
  # Prints the cycle that the edge u -> v closes: the stack from v up to u, then v again.
  function print_cycle(u, v,    i, start, path, witnesses, nxt) {
    for (i = depth; i >= 1 && stack[i] != v; i--) ;
    start = i
    path = stack[start]; witnesses = ""
    for (i = start; i <= depth; i++) {
      nxt = (i < depth) ? stack[i + 1] : v
      path = path " -> " nxt
      witnesses = witnesses "\n  " edge[stack[i], nxt]
    }
    fault("cycle: " path witnesses)
  }
  function visit(u,    targets, n, i, v) {
    state[u] = 1
    stack[++depth] = u
    n = split(substr(adjacency[u], 2), targets, " ")
    for (i = 1; i <= n; i++) {
      v = targets[i]
      if (state[v] == 1) print_cycle(u, v)
      else if (state[v] == 0) visit(v)
    }
    depth--
    state[u] = 2
  }

  $1 == "R" { rank[$2] = $3; next }
  $1 == "A" { napart++; apart_a[napart] = $2; apart_b[napart] = $3; next }
  $1 == "F" {
    present[$2] = 1
    if (unit_of($2) == "") fault($2 ": its folder has no rank in tools/check_layers.sh")
    next
  }
  $1 == "I" {
    line = substr($0, 3)
    file = line; sub(/:.*/, "", file)
    line = substr(line, length(file) + 2)
    where = line; sub(/:.*/, "", where); where = file ":" where
    text = substr(line, index(line, ":") + 1); sub(/^[[:space:]]*/, "", text)
    target = text; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
    # Includes are written from the source root; one beside the including file also resolves.
    if (!(target in present)) {
      beside = file; sub(/[^\/]*$/, "", beside)
      if (!((beside target) in present)) next
      target = beside target
    }
    from = unit_of(file); to = unit_of(target)
    if (from == "" || to == "") next
    why = verdict(from, to)
    if (why == "peer") add_edge(from, to, where ": " text)
    else if (why != "ok")
      fault(where ": " from " (" rank_of(from) ") includes " to " (" rank_of(to) "), " why ": " text)
    else if (place_of(file) != place_of(target))
      add_edge(place_of(file), place_of(target), where ": " text)
    next
  }
  $1 == "S" {
    if (!($2 in present) || unit_of($2) == "") next
    if ($3 == "U") {
      if (!(($2, $4) in needs)) {
        needs[$2, $4] = 1
        need_file[++nneeds] = $2; need_symbol[nneeds] = $4
      }
    } else if (!(($4, place_of($2)) in defined_in)) {
      defined_in[$4, place_of($2)] = $2
      definers[$4] = definers[$4] " " place_of($2)
    }
    next
  }

  END {
    # A symbol that an object needs is fine where its own place or a folder it may include
    # defines it; a sibling family or sub-folder that defines it is an edge like an include.
    for (k = 1; k <= nneeds; k++) {
      file = need_file[k]; symbol = need_symbol[k]
      if (!(symbol in definers)) continue
      from = unit_of(file); here = place_of(file)
      n = split(substr(definers[symbol], 2), places, " ")
      allowed = 0; npeers = 0; refused = ""
      for (i = 1; i <= n && !allowed; i++) {
        there = places[i]; to = unit_of(there)
        why = verdict(from, to)
        if (there == here || (why == "ok" && to != from)) allowed = 1
        else if (why == "ok" || why == "peer") peer[++npeers] = there
        else if (refused == "") refused = there
      }
      if (allowed) continue
      for (i = 1; i <= npeers; i++) {
        inside = unit_of(peer[i]) == from
        add_edge(inside ? here : from, inside ? peer[i] : unit_of(peer[i]),
                 file ": needs " symbol ", defined in " defined_in[symbol, peer[i]])
      }
      if (npeers == 0)
        fault(file ": " from " (" rank_of(from) ") needs " symbol ", defined only in " refused \
              " (" rank_of(refused) ") by " defined_in[symbol, refused])
    }
    for (i = 1; i <= nnodes; i++) if (state[nodes[i]] == 0) visit(nodes[i])
    exit bad
  }
' | c++filt
