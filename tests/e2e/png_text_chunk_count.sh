# Reading the storyboard metadata of a PNG made of millions of small text chunks costs the file's
# own bytes and little more, through the headless shell: a 220 MiB picture of 4.4 million tEXt
# chunks under another keyword, with the metadata chunk after them, answers its metadata while
# the peak memory of the process grows by less than the file's size and 64 MiB.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
MIB=$((1024 * 1024))

python3 - "$T/many.png" <<'PY'
import struct, sys, zlib

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

text = chunk(b"tEXt", b"Comment\0" + b"x" * 32)
metadata = b'{"gridRows":2,"gridCols":3,"frameNotes":["a","b"]}'
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)))
    block = text * 10_000
    for _ in range(440):
        out.write(block)
    out.write(chunk(b"iTXt", b"CorvessaMetadata\0\0\0\0\0" + metadata))
    out.write(chunk(b"IDAT", zlib.compress(b"\x00\x12\x34\x56\xff")) + chunk(b"IEND", b""))
PY
file_bytes="$(stat -c %s "$T/many.png")"
[ "$file_bytes" -ge $((200 * MIB)) ] || fail "the picture is only $file_bytes bytes"

start_app
start_kib="$(app_peak_kib)"
expect_eq "metadata" '{"gridRows":2,"gridCols":3,"frameNotes":["a","b"]}' \
  "$(ipc_value read_storyboard_image_metadata "{\"source\":\"$T/many.png\"}")"
peak_kib="$(app_peak_kib)"
echo "$((file_bytes / MIB)) MiB picture of 4.4 million text chunks: peak memory" \
  "$((start_kib / 1024)) MiB at start, $((peak_kib / 1024)) MiB after"
[ $((peak_kib - start_kib)) -lt $(((file_bytes + 64 * MIB) / 1024)) ] ||
  fail "peak memory grew by $((peak_kib - start_kib)) KiB, not under the file's size and 64 MiB"
rm -f "$T/many.png"
stop_app
echo "ok"
