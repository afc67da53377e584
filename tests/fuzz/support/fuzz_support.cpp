#include "support/fuzz_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velmora::fuzz {

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  // The detail as it is, NUL bytes and all (a "%s" would end at the first).
  if (!detail.empty()) {
    std::fputs("  ", stderr);
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::abort();
}

MemoryFile::MemoryFile(std::string_view bytes) {
  fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) fail("memfd_create failed");
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("writing the memory file failed");
    done += static_cast<std::size_t>(n);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

int pipe_holding(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2 failed");
  if (bytes.size() > 65536 &&
      ::fcntl(fds[1], F_SETPIPE_SZ,
              static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20))) <
          static_cast<int>(bytes.size())) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("writing the pipe failed");
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return fds[0];
}

LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  check(listener.fd >= 0 &&
            ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener.fd, backlog) == 0 &&
            ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
        "no loopback listener");
  listener.port = ntohs(address.sin_port);
  return listener;
}

namespace {
std::filesystem::path* made_folder = nullptr;
std::filesystem::path* made_memory_folder = nullptr;
void remove_scratch_folder() {
  std::error_code ignored;
  if (made_folder) std::filesystem::remove_all(*made_folder, ignored);
}
void remove_memory_folder() {
  std::error_code ignored;
  if (made_memory_folder) std::filesystem::remove_all(*made_memory_folder, ignored);
}
std::filesystem::path* made_folder_in(const std::filesystem::path& base) {
  std::string pattern = (base / "velmora-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  return new std::filesystem::path(pattern);
}
}  // namespace

const std::filesystem::path& scratch_folder() {
  if (made_folder == nullptr) {
    made_folder = made_folder_in(std::filesystem::temp_directory_path());
    std::atexit(remove_scratch_folder);
  }
  return *made_folder;
}

const std::filesystem::path& memory_folder() {
  if (made_memory_folder == nullptr) {
    std::error_code ec;
    made_memory_folder = made_folder_in(std::filesystem::is_directory("/dev/shm", ec)
                                            ? std::filesystem::path("/dev/shm")
                                            : scratch_folder());
    std::atexit(remove_memory_folder);
  }
  return *made_memory_folder;
}

namespace {
bool enter_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("no socket to bring the loopback device up");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("the loopback device has no flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("the loopback device cannot be brought up");
  ::close(fd);
  return true;
}
}  // namespace

bool own_network_namespace() {
  static const bool entered = enter_network_namespace();
  return entered;
}

void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t found = from.empty() ? std::string_view::npos : text.find(from, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at)).append(to);
    at = found + from.size();
  }
}

std::string replace_each(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> replacements) {
  std::string out(text);
  for (const auto& [from, to] : replacements) out = replace_all(out, from, to);
  return out;
}

std::uint8_t Cursor::byte() {
  if (rest_.empty()) return 0;
  auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

std::string_view Cursor::until(char separator) {
  auto at = rest_.find(separator);
  std::string_view part = rest_.substr(0, at);
  rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
  return part;
}

std::string_view Cursor::until(std::string_view separator) {
  auto at = rest_.find(separator);
  std::string_view part = rest_.substr(0, at);
  rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + separator.size());
  return part;
}

std::vector<std::string_view> Cursor::parts(std::string_view separator) {
  std::vector<std::string_view> out{until(separator)};
  while (!rest_.empty()) out.push_back(until(separator));
  return out;
}

}  // namespace velmora::fuzz
