/*
 * Reads and writes the display's clipboard by running command-line tools. Each operation takes a
 * fresh environment, picks the tool from it and builds commands that carry that same environment.
 * Reads go through run_reader, which bounds the output, and image bytes then pass through the
 * codec; a write encodes first and feeds the PNG to run_copier. The process tree a copy returns is
 * kept in server_ under server_mutex_, so it stays until a later successful copy or destruction.
 */
#include "platform/clipboard/tool_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/process/async_process.hpp"
#include "platform/process/environment.hpp"

namespace velmora::clipboard {
namespace {

using process::ChildCommand;
using process::ProcessTree;
using process::Stdio;

// The variables a clipboard tool needs to find the display and itself.
constexpr std::string_view kToolVariables[] = {
    "PATH", "HOME", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
// Stands in when the environment has no PATH or an empty one, so that the bare tool names can
// still be looked up.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

Environment own_environment() {
  return process::child_environment(
      {.base = process::EnvironmentRule::Base::Listed, .copied = kToolVariables});
}

// An empty value counts as unset: with WAYLAND_DISPLAY empty and DISPLAY ":0" the choice falls to
// X11. The pointer refers into `env`, so it holds only while that vector is alive and unchanged.
const std::string* find(const Environment& env, std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name && !value.empty()) return &value;
  return nullptr;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

ChildCommand tool_command(const Environment& env, std::string program,
                          std::vector<std::string> args) {
  ChildCommand command{.program = std::move(program), .args = std::move(args)};
  command.environment = env;
  if (find(env, "PATH") == nullptr) command.set_env("PATH", kDefaultPath);
  return command;
}

// Runs a reading tool and answers its standard output.
std::expected<std::string, std::string> run_reader(const ChildCommand& command,
                                                   std::size_t max_bytes) {
  const std::string tool = command.program.string();
  // One byte beyond the limit is kept so that oversized output can be told from output that just
  // fits: with a limit of 10, 11 kept bytes mean too large and 10 mean complete.
  auto run = process::run_captured(command,
                                   {.timeout = kClipboardToolTimeout, .keep_bytes = max_bytes + 1});
  if (!run) return std::unexpected(fmt::format("{}: {}", tool, run.error().message));
  if (!run->success()) {
    std::string why = trimmed(run->stderr_bytes.substr(0, kMaxKeptErrorBytes));
    return std::unexpected(fmt::format("{}: {}", tool, why.empty() ? run->status.describe() : why));
  }
  if (run->stdout_bytes.size() > max_bytes)
    return std::unexpected(fmt::format("{}: the clipboard content is too large", tool));
  return std::move(run->stdout_bytes);
}

// The direct child's exit within the time limit, or nothing.
std::optional<process::ExitStatus> wait_for(ProcessTree& tree, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The status is asked for before the time is checked, so an exit during the last wait is still
    // reported as an exit.
    if (auto status = tree.try_wait()) return status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as expired. This also keeps the poll
    // timeout positive; a negative one would wait without limit.
    if (left.count() <= 0) return std::nullopt;
    // The poll ends early once the exit descriptor is readable and is capped at 1000 ms a round:
    // with 2500 ms left it waits up to 1000 and loops. Without a descriptor the status is polled
    // every 10 ms.
    if (tree.exit_fd() >= 0) {
      pollfd waiting{tree.exit_fd(), POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// What a tool that failed wrote to its standard error (it has ended, so this never waits).
std::string error_output(ProcessTree& tree) {
  process::UniqueFd err = tree.take_stderr();
  if (!err) return {};
  ::fcntl(err.get(), F_SETFL, ::fcntl(err.get(), F_GETFL) | O_NONBLOCK);
  std::string out(kMaxKeptErrorBytes, '\0');
  ssize_t n = ::read(err.get(), out.data(), out.size());
  // A failed or empty read gives an empty text, which makes run_copier fall back to the exit
  // status.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return trimmed(std::move(out));
}

// Starts a copying tool, hands it the bytes and waits until it has taken the clipboard (its first
// process ends then, leaving the serving process behind in its tree).
std::expected<ProcessTree, std::string> run_copier(ChildCommand command, std::string_view bytes) {
  const std::string tool = command.program.string();
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Pipe;
  command.keep_descendants = true;  // the serving process stays until the next copy replaces it
  auto tree = ProcessTree::spawn(command);
  if (!tree) return std::unexpected(fmt::format("{}: {}", tool, tree.error()));
  {
    // The end of this block closes the pipe, which is the tool's end of input. Were it still open
    // during wait_for, a tool that reads to the end would not exit and the wait would time out.
    process::UniqueFd input = tree->take_stdin();
    // A tool that ended early makes the write fail instead of ending this process; its exit
    // status below tells what happened.
    (void)process::write_all_holding_sigpipe(input.get(), bytes);
  }
  auto status = wait_for(*tree, kClipboardToolTimeout);
  if (!status) return std::unexpected(fmt::format("{}: timed out", tool));
  if (!status->success()) {
    std::string why = error_output(*tree);
    return std::unexpected(fmt::format("{}: {}", tool, why.empty() ? status->describe() : why));
  }
  return std::move(*tree);
}

constexpr std::string_view kNoDisplay = "no display for the clipboard";

}  // namespace

ClipboardTool choose_clipboard_tool(const Environment& environment) {
  // Wayland is asked first because a Wayland session often sets DISPLAY too, for its X11 programs;
  // with both set, wl-copy and wl-paste are used.
  if (find(environment, "WAYLAND_DISPLAY") != nullptr) return ClipboardTool::Wayland;
  if (find(environment, "DISPLAY") != nullptr) return ClipboardTool::X11;
  return ClipboardTool::None;
}

ToolClipboard::ToolClipboard(ImageCodec codec, std::function<Environment()> environment)
    : codec_(std::move(codec)),
      environment_(environment ? std::move(environment) : &own_environment) {}

ToolClipboard::~ToolClipboard() = default;

std::expected<std::string, std::string> ToolClipboard::read_text() {
  const Environment env = environment_();
  switch (choose_clipboard_tool(env)) {
    case ClipboardTool::Wayland:
      // Without --no-newline, wl-paste would add a line break that the clipboard does not hold.
      return run_reader(tool_command(env, "wl-paste", {"--no-newline", "--type", "text"}),
                        kMaxClipboardTextBytes);
    case ClipboardTool::X11: {
      auto text = run_reader(
          tool_command(env, "xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}),
          kMaxClipboardTextBytes);
      // Any failure of the UTF-8 request leads to a second one for the older STRING type, and the
      // error the caller sees is then that of the second run.
      if (text) return text;
      return run_reader(
          tool_command(env, "xclip", {"-selection", "clipboard", "-o", "-t", "STRING"}),
          kMaxClipboardTextBytes);
    }
    case ClipboardTool::None:
      break;
  }
  return std::unexpected(std::string(kNoDisplay));
}

std::expected<ClipboardImage, std::string> ToolClipboard::read_image() {
  const Environment env = environment_();
  // Starts out as the no-display error, so the None case has nothing to assign.
  std::expected<std::string, std::string> encoded = std::unexpected(std::string(kNoDisplay));
  switch (choose_clipboard_tool(env)) {
    case ClipboardTool::Wayland:
      encoded =
          run_reader(tool_command(env, "wl-paste", {"--type", "image/png"}), kMaxImageFileBytes);
      if (!encoded)
        encoded =
            run_reader(tool_command(env, "wl-paste", {"--type", "image/bmp"}), kMaxImageFileBytes);
      break;
    case ClipboardTool::X11:
      encoded = run_reader(
          tool_command(env, "xclip", {"-selection", "clipboard", "-o", "-t", "image/png"}),
          kMaxImageFileBytes);
      if (!encoded)
        encoded = run_reader(
            tool_command(env, "xclip", {"-selection", "clipboard", "-o", "-t", "image/bmp"}),
            kMaxImageFileBytes);
      break;
    case ClipboardTool::None:
      break;
  }
  if (!encoded) return std::unexpected(encoded.error());
  // A tool can succeed and still print nothing; the decoder is not given empty input.
  if (encoded->empty()) return std::unexpected(std::string("the clipboard holds no image"));
  return codec_.decode(*encoded);
}

std::expected<void, std::string> ToolClipboard::write_image(const ClipboardImage& image) {
  // Encoding comes before any tool is started, so an image that cannot be encoded leaves the
  // clipboard and the serving process as they were.
  auto png = codec_.encode_png(image);
  if (!png) return std::unexpected(png.error());
  const Environment env = environment_();
  std::expected<ProcessTree, std::string> server = std::unexpected(std::string(kNoDisplay));
  switch (choose_clipboard_tool(env)) {
    case ClipboardTool::Wayland:
      server = run_copier(tool_command(env, "wl-copy", {"--type", "image/png"}), *png);
      break;
    case ClipboardTool::X11:
      server = run_copier(
          tool_command(env, "xclip", {"-selection", "clipboard", "-t", "image/png", "-i"}), *png);
      break;
    case ClipboardTool::None:
      break;
  }
  if (!server) return std::unexpected(server.error());
  // Declared outside the locked block so that the old tree is destroyed after the mutex is
  // released, and ending it does not hold up another copy.
  std::optional<ProcessTree> previous;
  {
    std::lock_guard lock(server_mutex_);
    previous = std::exchange(server_, std::move(*server));
  }
  return {};  // `previous`, whose copy has just been replaced, is ended here
}

}  // namespace velmora::clipboard
