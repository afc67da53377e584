# A project of 200,000 small nodes (about 41 MiB of nodesJson: each node an id, a position and a
# short label, prompt and tags) that saves also exports, inspects and imports through the headless
# shell. The export's peak memory grows by less than four times the project's texts and 128 MiB
# over the request; the bundle's project file, read with unzip, and the imported project hold the
# node list byte for byte as it was saved (it is written in the normal form the bundle uses). The
# time of each step is printed, not judged.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
command -v unzip >/dev/null || fail "unzip is not installed (scripts/setup installs it)"
MIB=$((1024 * 1024))
NODES=200000

# The save's body, and the node list alone in $T/nodes.json.
python3 - "$T/save.json" "$T/nodes.json" "$NODES" <<'PY'
import json, sys
body_path, nodes_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
nodes = [{"data": {"label": "Shot %d" % i,
                   "prompt": "A quiet street at dusk, shot %d, wide lens, soft rain on "
                             "windows" % i,
                   "tags": ["street", "dusk", "wide", "rain"]},
          "id": "node-%06d" % i,
          "position": {"x": (i % 400) * 240, "y": (i // 400) * 180},
          "type": "shot"} for i in range(count)]
# Compact with sorted members: the normal form a bundle carries.
text = json.dumps(nodes, separators=(",", ":"), sort_keys=True)
open(nodes_path, "w").write(text)
record = {"id": "large", "name": "Large", "createdAt": 1, "updatedAt": 2, "nodeCount": count,
          "nodesJson": text, "edgesJson": "[]", "viewportJson": '{"x":0,"y":0,"zoom":1}',
          "historyJson": '{"future":[],"past":[]}', "imagePoolJson": "[]"}
json.dump({"record": record}, open(body_path, "w"), separators=(",", ":"))
PY
nodes_bytes="$(stat -c %s "$T/nodes.json")"
text_bytes=$((nodes_bytes + 2 + 22 + 23 + 2))
echo "project of $NODES nodes: $((nodes_bytes / MIB)) MiB of nodesJson"

# member <name...>: the text under the named members of the JSON document on standard input
# (python's reader: jq takes minutes over a text of this size on a loaded machine).
member() {
  python3 -c 'import json, sys
value = json.load(sys.stdin)
for name in sys.argv[1:]: value = value[name]
sys.stdout.write(value)' "$@"
}

# step <what> <command> <args>: runs one command, printing its time and the growth of the peak.
step() {
  local began start_kib
  reset_app_peak
  start_kib="$(app_peak_kib)"
  began="$(now_ms)"
  ipc "$2" "$3" >"$T/reply"
  GROWTH_KIB=$(($(app_peak_kib) - start_kib))
  echo "$1: $(($(now_ms) - began)) ms, peak memory grew by $((GROWTH_KIB / 1024)) MiB"
  jq -e .ok "$T/reply" >/dev/null || fail "$1 answered $(head -c 300 "$T/reply")"
}

start_app
step "save" upsert_project_record "@$T/save.json"
rm "$T/save.json"

step "export" export_project_bundle \
  "{\"projectId\":\"large\",\"destinationPath\":\"$T/large.zip\",\"jobId\":\"e\"}"
expect_eq "the exported node count" "$NODES" "$(jq .value.nodeCount "$T/reply")"
[ "$GROWTH_KIB" -lt $(((4 * text_bytes + 128 * MIB) / 1024)) ] ||
  fail "the export's peak memory grew by $GROWTH_KIB KiB, not under four times the texts and 128 MiB"
unzip -tq "$T/large.zip" >/dev/null || fail "unzip finds the bundle damaged"
unzip -p "$T/large.zip" project.json | member record nodesJson | cmp -s - "$T/nodes.json" ||
  fail "the bundle's project file holds another node list"

step "inspection" inspect_project_bundle "{\"path\":\"$T/large.zip\",\"jobId\":\"i\"}"
expect_eq "the inspected node count" "$NODES" "$(jq .value.nodeCount "$T/reply")"

step "import" import_project_bundle \
  "{\"path\":\"$T/large.zip\",\"mode\":{\"kind\":\"new\"},\"importedSuffix\":\" copy\",\"jobId\":\"m\"}"
expect_eq "the imported project" "Large copy $NODES" "$(jq -r '.value.project | "\(.name) \(.nodeCount)"' "$T/reply")"
id="$(jq -r .value.project.id "$T/reply")"
ipc get_project_record "{\"projectId\":\"$id\"}" | member value nodesJson | cmp -s - "$T/nodes.json" ||
  fail "the imported project holds another node list"
stop_app
echo "ok"
