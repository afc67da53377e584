# Compressed PNG chunks stay bounded through the headless shell: a 1 MB picture of one pixel whose
# text chunk inflates to 1 GiB is prepared and split three times at once, at a small cost and with
# its pixel intact; so is one whose colour profile inflates to 1 GiB; and the text chunk under the
# storyboard keyword is refused as metadata without being inflated past the metadata cap.
source "$(dirname "$0")/lib/headless.bash"
command -v python3 >/dev/null || fail "python3 is not installed (scripts/setup installs it)"
start_app

# A zlib stream of 2^30 bytes, a prefix and then zeros, made in an instant: each piece is 1 MiB
# deflated with a full flush, so the pieces of zeros are all the same bytes, and the Adler-32 sum
# of the zeros is computed.
python3 - "$T" <<'PY'
import struct, sys, zlib

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def inflating_to_1gib(prefix):
    mib = 1 << 20
    first = prefix + bytes(mib - len(prefix))
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = raw.compress(first) + raw.flush(zlib.Z_FULL_FLUSH)
    zeros = raw.compress(bytes(mib)) + raw.flush(zlib.Z_FULL_FLUSH)
    check = zlib.adler32(first)
    a, b = check & 0xffff, (check >> 16) + 1023 * mib * (check & 0xffff)
    return b"\x78\xda" + head + zeros * 1023 + raw.flush() + struct.pack(">I", (b % 65521) << 16 | a)

bomb = inflating_to_1gib(b"")
# A colour profile that libpng accepts as far as its header, which declares 2^30 bytes.
header = bytearray(132)
struct.pack_into(">I", header, 0, 1 << 30)
header[8:24] = b"\x02\x10\0\0mntrRGB XYZ "
header[36:40] = b"acsp"
struct.pack_into(">iii", header, 68, 63190, 65536, 54061)  # the D50 white point
profile = inflating_to_1gib(bytes(header))

ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
idat = chunk(b"IDAT", zlib.compress(b"\x00\x12\x34\x56\xff"))
tail = idat + chunk(b"IEND", b"")
for name, extra in (("comment", chunk(b"zTXt", b"Comment\0\0" + bomb)),
                    ("metadata", chunk(b"zTXt", b"CorvessaMetadata\0\0" + bomb)),
                    ("profile", chunk(b"iCCP", b"icc\0\0" + profile))):
    with open(f"{sys.argv[1]}/{name}.png", "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + ihdr + extra + tail)
PY
for name in comment profile; do
  size="$(stat -c %s "$T/$name.png")"
  [ "$size" -lt $((2 * 1024 * 1024)) ] || fail "the $name picture is $size bytes"
done

clients=()
for name in comment profile; do
  for i in 1 2 3; do
    ipc prepare_node_image_source "{\"source\":\"$T/$name.png\"}" >"$T/prepare-$name$i.json" &
    clients+=($!)
    ipc split_image_source "{\"source\":\"$T/$name.png\",\"rows\":1,\"cols\":1}" \
      >"$T/split-$name$i.json" &
    clients+=($!)
  done
  for pid in "${clients[@]}"; do wait "$pid"; done
  clients=()
  for i in 1 2 3; do
    expect_eq "$name prepared $i" "true 1:1" \
      "$(jq -r '"\(.ok) \(.value.aspectRatio)"' "$T/prepare-$name$i.json")"
    expect_eq "$name split $i" "true 1" "$(jq -r '"\(.ok) \(.value | length)"' "$T/split-$name$i.json")"
  done
  # The frame, written anew from the decoded picture, keeps its one pixel.
  frame="$(jq -r '.value[0]' "$T/split-${name}1.json")"
  expect_eq "$name frame pixel" "123456FF" "$(convert "$frame" -format '%[hex:p{0,0}]' info:)"
done

expect_eq "metadata" \
  "Failed to decode zTXt metadata text: the decompressed text exceeds the limit of 8388608 bytes" \
  "$(ipc_error read_storyboard_image_metadata "{\"source\":\"$T/metadata.png\"}")"

peak_kib="$(app_peak_kib)"
echo "peak memory: $peak_kib KiB after twelve decodes and one metadata read"
[ "$peak_kib" -lt $((200 * 1024)) ] || fail "peak memory $peak_kib KiB is not under 200 MiB"
stop_app
echo "ok"
