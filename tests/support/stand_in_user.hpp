#pragma once
// A user for the agent tests: the stand-in agent programs first on PATH, a home folder with a
// Codex credential and the stand-ins' record folder, and a private temporary folder. All of it
// goes, and the environment is put back, with the object. Header-only: it finds the stand-ins
// through VELMORA_TEST_FIXTURES, which the test program defines.
#include <filesystem>
#include <fstream>
#include <string>

#include "support/harness.hpp"
#include "support/scoped_env.hpp"

namespace velmora::test {

inline constexpr const char* kStandInCredential = R"({"tokens":"stand-in"})";

class StandInUser {
 public:
  StandInUser() {
    namespace fs = std::filesystem;
    fs::create_directories(bin());
    for (const auto& entry : fs::directory_iterator(fs::path(VELMORA_TEST_FIXTURES) / "bin"))
      fs::copy_file(entry.path(), bin() / entry.path().filename());
    fs::create_directories(home() / "stand-in");
    fs::create_directories(home() / ".codex");
    fs::create_directories(temp());
    std::ofstream(home() / ".codex/auth.json") << kStandInCredential;
    env_.set("PATH", bin().string() + ":/usr/bin:/bin")
        .set("HOME", home().string())
        .set("TMPDIR", temp().string())
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("CODEX_HOME", std::nullopt);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin() const { return root() / "bin"; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path temp() const { return root() / "temp"; }
  // A file in the folder where the stand-ins keep what they were asked and read their scenarios.
  std::filesystem::path stand_in(const std::string& name) const {
    return home() / "stand-in" / name;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace velmora::test
