#pragma once
// What the harnesses share: the input as text, a check that ends the run like a crash, a file in
// memory for readers that take a path, a loopback listener for peers, a scratch folder of the
// process, and a cursor that splits one input into the parts a harness needs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken property of the code under test and aborts, so that both libFuzzer and the
// replay driver count the input as a finding.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// A file that holds exactly the given bytes and lives only in memory; `path()` opens it
// ("/proc/self/fd/<n>"), so a reader that takes a path reads it as the program reads a file.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The read end of a pipe that holds exactly the given bytes and then ends, for readers of a
// child's output; -1 when the bytes do not fit into a pipe.
int pipe_holding(std::string_view bytes);

// A TCP socket listening on 127.0.0.1 at a port the system chose, for the stand-ins of peers.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener listen_on_loopback(int backlog = 16);

// A folder of this process's own, made on first use and removed when the process ends.
const std::filesystem::path& scratch_folder();
// The same in memory (/dev/shm, where there is one; else inside the scratch folder), for files
// that are synced as they are written: on a loaded disk the syncs would be most of a run.
const std::filesystem::path& memory_folder();

// Moves the process into a network namespace of its own in which only the loopback device is up,
// so that whatever address an input names, no connection leaves the machine: a public address
// is unreachable at once and a name does not resolve. Done on the first call, which must come
// before the process starts any thread (LLVMFuzzerInitialize); false where the system does not
// allow it (without root), and the harness then leaves its exchanges out.
bool own_network_namespace();

// Removes the proxy variables of the environment, so that the HTTP clients a harness makes talk to
// its loopback peers themselves, whatever the machine it runs on sets.
void clear_proxy_environment();

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// `text` with each placeholder replaced in turn by its value, as replace_all does.
std::string replace_each(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> replacements);

// What divides the parts of an input that holds several (the replies a peer plays, say).
inline constexpr std::string_view kPartSeparator = "\n%%\n";

// Takes an input apart from the front.
class Cursor {
 public:
  explicit Cursor(std::string_view input) : rest_(input) {}
  // The next byte, or 0 at the end.
  std::uint8_t byte();
  // The text up to the next `separator` (which is dropped), or everything left.
  std::string_view until(char separator);
  std::string_view until(std::string_view separator);
  // What is left, cut at every `separator`: at least one part, each without its separator.
  std::vector<std::string_view> parts(std::string_view separator);
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace velmora::fuzz
