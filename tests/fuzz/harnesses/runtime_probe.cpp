// The runtime probe over what the agent programs print: stand-ins named "codex" and "claude" (the
// first programs on PATH) print the input's texts for the version, the help and the sign-in steps
// and exit as it says, and the probe reads them through its pipes as it reads the real tools.
//
// The input: one byte (bit 0 picks Claude, bits 1 to 3 make the version, help and sign-in steps
// fail), then six texts, each ended by a NUL byte: the three steps' standard output and error in
// turn. The status must follow from those texts: a failed version step is an error whose message
// is valid UTF-8 of at most 512 characters (and the cut's marker); otherwise the version is a
// short word of the version output, the program is compatible when its help lists the protocol
// options (for Codex, every option its app-server is started with; a Codex that lacks one is told
// which release it needs), and signed in when the sign-in step says so.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

// After a standard header: asio decides on aligned allocation from the standard library's
// configuration, and every translation unit has to decide the same.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "commands/external_agent/probing/runtime_probe.hpp"
#include "support/fuzz_support.hpp"
#include "util/ascii_case.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using agent::ExternalAgentRuntime;
using agent::ExternalAgentRuntimeStatus;

const char* kSteps[] = {"version", "help", "signin"};

struct Place {
  fs::path bin, texts, workspace;
};

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stand-ins, the folder of their texts, the workspace root, the user's Codex home with a
// credential (so that the Codex sign-in step runs), and a PATH of the stand-ins alone.
const Place& place() {
  static const Place made = [] {
    const fs::path root = velmora::fuzz::scratch_folder() / "probe";
    Place p{root / "bin", root / "texts", root / "workspace"};
    for (const auto& folder : {p.bin, p.texts, p.workspace, root / "codex-home"})
      fs::create_directories(folder);
    write(root / "codex-home" / "auth.json", R"({"OPENAI_API_KEY":"sk-fuzz"})");
    const std::string t = p.texts.string();
    const std::string script =
        "#!/bin/sh\ncase \"$*\" in\n  *--version*) s=version ;;\n  *--help*) s=help ;;\n"
        "  *) s=signin ;;\nesac\n/bin/cat \"" + t + "/$s.out\"\n/bin/cat \"" + t +
        "/$s.err\" >&2\nexit \"$(/bin/cat \"" + t + "/$s.code\")\"\n";
    for (const char* name : {"codex", "claude"}) {
      write(p.bin / name, script);
      ::chmod((p.bin / name).c_str(), 0755);
    }
    // The stand-ins come first; the rest of PATH stays for the tools of the fuzzer itself.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (p.bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("CODEX_HOME", (root / "codex-home").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    return p;
  }();
  return made;
}

ExternalAgentRuntimeStatus probe(ExternalAgentRuntime runtime, const fs::path& workspace) {
  asio::io_context io;
  std::optional<ExternalAgentRuntimeStatus> status;
  asio::co_spawn(io, agent::probe_agent_runtime(runtime, workspace),
                 [&](std::exception_ptr e, agent::RuntimeProbe done) {
                   velmora::fuzz::check(!e, "the probe threw");
                   status = std::move(done.status);
                 });
  io.run();
  return *status;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Place& p = place();
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t flags = input.byte();
  const bool claude = flags & 1;
  bool fails[3];
  std::string_view out[3], err[3];
  for (int step = 0; step < 3; ++step) {
    fails[step] = flags & (2 << step);
    out[step] = input.until('\0');
    err[step] = input.until('\0');
    write(p.texts / (std::string(kSteps[step]) + ".out"), out[step]);
    write(p.texts / (std::string(kSteps[step]) + ".err"), err[step]);
    write(p.texts / (std::string(kSteps[step]) + ".code"), fails[step] ? "3" : "0");
  }
  const auto runtime = claude ? ExternalAgentRuntime::Claude : ExternalAgentRuntime::Codex;
  const ExternalAgentRuntimeStatus status = probe(runtime, p.workspace);

  fuzz::check(status.installed && status.executable_name == (claude ? "claude" : "codex"),
              "the stand-in is not found");
  if (status.message) {
    // At most 512 characters, or the first 512 and the cut's marker.
    constexpr std::string_view marker = "...[truncated]";
    const std::string& message = *status.message;
    fuzz::check(utf8::is_valid(message), "the message is not valid UTF-8", message);
    const std::size_t chars = utf8::count_code_points(message);
    fuzz::check(chars <= agent::kMaxStatusMessageChars ||
                    (message.ends_with(marker) &&
                     chars == agent::kMaxStatusMessageChars + marker.size()),
                "the message is longer than 512 characters", message);
  }
  if (fails[0]) {
    fuzz::check(status.status == "error", "a failed version step is not an error", status.status);
    return 0;
  }
  fuzz::check(status.status != "error", "a probe that ran is an error",
              status.message.value_or(""));

  if (status.version) {
    const std::string& v = *status.version;
    fuzz::check(!v.empty() && v.size() <= agent::kMaxCliVersionBytes &&
                    v.find_first_of("0123456789") != std::string::npos &&
                    v.find('.') != std::string::npos,
                "the version is not a short word of digits and dots", v);
    // The outputs are read as UTF-8 with replacements, which a version word may then hold.
    fuzz::check(contains(utf8::decode_lossy(out[0]), v) || contains(utf8::decode_lossy(err[0]), v),
                "the version is not in the version output", v);
  }

  // The texts are read whole at this size; the verdicts below hold for the bytes as printed.
  const std::string help = std::string(out[1]) + "\n" + std::string(err[1]);
  const bool compatible =
      !fails[1] &&
      (claude ? contains(help, "stream-json") && contains(help, "--strict-mcp-config") &&
                    contains(help, "--setting-sources")
              : contains(help, "--listen") && contains(help, "stdio://") &&
                    contains(help, "--strict-config") && contains(help, "-c, --config"));
  fuzz::check(status.compatible == compatible, "the help is read otherwise", help.substr(0, 200));
  if (!compatible) {
    fuzz::check(status.status == "incompatible", "an incompatible program is not so reported");
    // A Codex whose help ran is told what it lacks and which release has it all.
    const std::string& message = status.message.value_or("");
    fuzz::check(message.starts_with(agent::kIncompatibleMessage) &&
                    (claude || fails[1] ? message.size() == agent::kIncompatibleMessage.size()
                                        : message.ends_with(": Codex 0.131.0 or newer is needed.")),
                "the incompatible message is not the one for this help", message);
    return 0;
  }
  std::optional<bool> signed_in;
  if (claude && utf8::is_valid(out[2])) {
    auto value = parse_json(out[2]);
    signed_in = !fails[2] && value && value->is_object() && value->contains("loggedIn") &&
                (*value)["loggedIn"].is_boolean() && (*value)["loggedIn"].get<bool>();
  } else if (!claude && utf8::is_valid(out[2]) && utf8::is_valid(err[2])) {
    const std::string text = ascii_lower(std::string(out[2]) + "\n" + std::string(err[2]));
    signed_in = !fails[2] && (contains(text, "logged in") || contains(text, "api key configured"));
  }
  if (signed_in)
    fuzz::check(status.authenticated == *signed_in, "the sign-in is read otherwise");
  fuzz::check(status.status == (status.authenticated ? "ready" : "authRequired"),
              "the status does not follow from the sign-in", status.status);
  return 0;
}
