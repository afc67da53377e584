// Finding the Dreamina tool and the environment of its child process.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/dreamina/cli_locate.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"

namespace velmora::dreamina {
namespace {

namespace fs = std::filesystem;

// PATH entries come first, in their own order, then four folders under the home folder, three npm
// names under APPDATA and three fixed system folders. The order matters because the first existing
// candidate is the one that gets run.
TEST(DreaminaLocate, CandidateOrder) {
  test::ScopedEnv env;
  env.set("PATH", "/p1:/p2/:").set("HOME", "/h").set("APPDATA", "/ad");
  env.set("USERPROFILE", std::nullopt).set("LOCALAPPDATA", std::nullopt);
  std::vector<fs::path> expected{"/p1/dreamina",
                                 "/p2/dreamina",
                                 "dreamina",  // an empty PATH entry is the working folder
                                 "/h/.dreamina/bin/dreamina",
                                 "/h/.local/bin/dreamina",
                                 "/h/.cargo/bin/dreamina",
                                 "/h/bin/dreamina",
                                 "/ad/npm/dreamina.cmd",
                                 "/ad/npm/dreamina.exe",
                                 "/ad/npm/dreamina",
                                 "/opt/homebrew/bin/dreamina",
                                 "/usr/local/bin/dreamina",
                                 "/usr/bin/dreamina"};
  // The lists hold fs::path values, which compare element by element, so the trailing slash of
  // "/p2/" makes no difference.
  EXPECT_EQ(dreamina_cli_candidates(), expected);

  // Without HOME the home folder comes from the next present variable.
  env.set("PATH", "").set("HOME", "").set("APPDATA", std::nullopt).set("USERPROFILE", "/u");
  auto candidates = dreamina_cli_candidates();
  // Four home folders and three system folders make 7. A PATH that is empty as a whole adds
  // nothing, unlike an empty entry within a longer PATH, and an empty HOME counts as absent.
  ASSERT_EQ(candidates.size(), 7u);
  EXPECT_EQ(candidates[0], fs::path("/u/.dreamina/bin/dreamina"));
}

TEST(DreaminaLocate, FirstExistingEntryWins) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "b/dreamina");  // a folder counts as well
  std::ofstream(dir.path() / "c") << "x";
  // "a" is missing, while "b/dreamina" and "c" both exist, so the position in the list decides.
  EXPECT_EQ(first_existing_path({dir.path() / "a", dir.path() / "b/dreamina", dir.path() / "c"}),
            dir.path() / "b/dreamina");
  EXPECT_EQ(first_existing_path({dir.path() / "a"}), std::nullopt);

  test::ScopedEnv env;
  env.set("PATH", (dir.path() / "a").string() + ":" + (dir.path() / "b").string());
  // Points HOME at a folder that does not exist, which keeps the home folder of whoever runs the
  // test out of the search.
  env.set("HOME", (dir.path() / "nohome").string());
  EXPECT_EQ(locate_dreamina_cli(), dir.path() / "b/dreamina");
}

TEST(DreaminaLocate, CandidateEntriesCompareAsPaths) {
  std::vector<std::string> list{"/a/b"};
  // Each of these spellings names the entry already held, or nothing, once slashes are evened out,
  // so the list keeps its first spelling.
  for (const char* same : {"/a/b/", "/a//b", "\\a\\b", ""}) append_candidate_entries(list, same);
  EXPECT_EQ(list, std::vector<std::string>{"/a/b"});
  // Relative form, letter case and depth do tell entries apart.
  for (const char* other : {"a/b", "/A/b", "/a/b/c"}) append_candidate_entries(list, other);
  EXPECT_EQ(list, (std::vector<std::string>{"/a/b", "a/b", "/A/b", "/a/b/c"}));
}

TEST(DreaminaLocate, ChildEnvironment) {
  using Overrides = std::vector<std::pair<std::string, std::string>>;
  test::ScopedEnv env;
  env.set("HOME", "/h").set("USER", "u").set("USERPROFILE", std::nullopt);
  env.set("APPDATA", "/ad").set("LOCALAPPDATA", "/la").set("PATH", "/usr/bin::/ad/npm/");
  // The inherited PATH text stays in front as it was, its empty entry included. "/ad/npm" is not
  // added, since "/ad/npm/" is already there; the other two folders are appended.
  EXPECT_EQ(dreamina_cli_env_overrides(),
            (Overrides{{"HOME", "/h"},
                       {"USER", "u"},
                       {"APPDATA", "/ad"},
                       {"LOCALAPPDATA", "/la"},
                       {"PATH", "/usr/bin::/ad/npm/:/la/Microsoft/WindowsApps:/h/.dreamina/bin"}}));

  // A home from another variable becomes HOME; nothing at all gives an empty PATH.
  env.set("HOME", std::nullopt).set("USER", "").set("APPDATA", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt).set("USERPROFILE", "/up").set("PATH", std::nullopt);
  EXPECT_EQ(dreamina_cli_env_overrides(),
            (Overrides{{"HOME", "/up"}, {"USERPROFILE", "/up"}, {"PATH", "/up/.dreamina/bin"}}));
  env.set("USERPROFILE", std::nullopt);
  // PATH is still unset from the step above, and without a home folder there is no folder to
  // append.
  EXPECT_EQ(dreamina_cli_env_overrides(), (Overrides{{"PATH", ""}}));

  // An entry holding ":" cannot be carried: PATH stays as inherited.
  env.set("HOME", "/h:x").set("PATH", "/bin");
  EXPECT_EQ(dreamina_cli_env_overrides(), (Overrides{{"HOME", "/h:x"}}));

  env.set("HOME", "/h").set("VELMORA_DREAMINA_PROBE", "kept");
  auto full = dreamina_cli_environment();
  using Variable = std::pair<std::string, std::string>;
  EXPECT_NE(std::find(full.begin(), full.end(), Variable("VELMORA_DREAMINA_PROBE", "kept")),
            full.end());
  // The full environment carries the extended PATH in place of the inherited "/bin", next to
  // variables that were merely passed through.
  EXPECT_NE(std::find(full.begin(), full.end(), Variable("PATH", "/bin:/h/.dreamina/bin")),
            full.end());
  EXPECT_TRUE(std::is_sorted(full.begin(), full.end()));
}

}  // namespace
}  // namespace velmora::dreamina
