# Checks that need a small file system of their own: the calling script starts again inside a mount
# namespace of its own, where it may mount a tmpfs that nobody else sees and that goes with the
# namespace, or is skipped (lib/skip.bash) where none can be made. Source it before
# lib/headless.bash, so that the temporary folder is made inside the namespace.
#
#   source "$(dirname "$0")/lib/mount_namespace.bash"; run_in_mount_namespace "what needs it" "$@"
source "$(dirname "${BASH_SOURCE[0]}")/skip.bash"
run_in_mount_namespace() {  # run_in_mount_namespace <what> <the script's arguments...>
  local what="$1"
  shift
  [ -n "${VELMORA_MOUNT_NAMESPACE:-}" ] && return 0
  unshare -m true 2>/dev/null || skip "$what needs a mount namespace (unshare -m as root)"
  exec unshare -m --propagation private env VELMORA_MOUNT_NAMESPACE=1 bash "$0" "$@"
}

# Mounts a tmpfs of <size> on <folder> (made when missing), for this namespace only.
mount_small_file_system() {  # mount_small_file_system <folder> <size, e.g. 2m>
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2,mode=0700" tmpfs "$1"
}

# Fills the file system of <folder> to its last byte with the file <folder>/<name>.
fill_file_system() {  # fill_file_system <folder> <name>
  dd if=/dev/zero of="$1/$2" bs=4k status=none 2>/dev/null || true
  [ "$(df --output=avail "$1" | tail -n 1 | tr -d ' ')" = 0 ] || return 1
}
