// Text, Base64, UUID, folder and file helpers shared by every subsystem.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "base/executor.hpp"
#include "platform/user_folders.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/named_file.hpp"
#include "util/text_trim.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},  // a cut three-byte character is one U+FFFD
      {"\xE4\xB8"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80"
       "x",
       "\xEF\xBF\xBD"
       "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode_lossy(c.in), c.out);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, LongAsciiRunsAroundAFaultOrACharacter) {
  // Every position of a fault or of a character across the eight-byte steps over ASCII.
  for (std::size_t at = 0; at <= 24; ++at) {
    const std::string ascii(at, 'A');
    EXPECT_FALSE(utf8::is_valid(ascii + "\xFF" + std::string(9, 'B'))) << at;
    EXPECT_FALSE(utf8::is_valid(ascii + "\xE4\xB8")) << at;  // cut at the end
    EXPECT_FALSE(utf8::is_valid(ascii + "\xC0\x80" + ascii)) << at;
    EXPECT_TRUE(utf8::is_valid(ascii + "\xE4\xB8\xAD" + std::string(9, 'B'))) << at;
    EXPECT_TRUE(utf8::is_valid(ascii)) << at;
  }
}

TEST(Utf8, CountingCuttingTrimmingAndLowerCase) {
  EXPECT_EQ(utf8::count_code_points("a\xE4\xB8\xAD"
                                    "b"),
            3u);
  EXPECT_EQ(utf8::take_code_points("a\xE4\xB8\xAD"
                                   "b",
                                   2),
            "a\xE4\xB8\xAD");
  EXPECT_EQ(utf8::cut_to_boundary("a\xE4\xB8\xAD", 3), "a");
  EXPECT_EQ(utf8::cut_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(utf8::cut_with_ellipsis("abcdefg", 6), "abc...");
  EXPECT_EQ(utf8::cut_with_ellipsis("ab\xE4\xB8\xAD"
                                    "efg",
                                    7),
            "ab...");
  EXPECT_EQ(utf8::trim_white_space("\xE3\x80\x80 \t x y \n\xC2\xA0"),
            "x y");  // ideographic and no-break spaces
  EXPECT_EQ(utf8::trim_white_space(" \xE2\x80\x8B "),
            "\xE2\x80\x8B");  // zero-width space is no white space
  EXPECT_EQ(utf8::to_lower("TimeOut \xC3\x89T\xC3\x89"), "timeout \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(utf8::to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
}

TEST(TextTrim, VersionTokensAndKeyWords) {
  struct Case {
    std::string_view (*fn)(std::string_view);
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {trim_version_token, "(1.2.3),", "1.2.3"},
      {trim_version_token, "-1.0", "-1.0"},
      {trim_version_token, "v2.0.1-beta", "v2.0.1-beta"},
      {trim_version_token,
       "\xC3\xA9"
       "1.0\xC3\xA9",
       "1.0"},
      {trim_version_token, "()!\xE4\xB8\xAD", ""},
      {trim_version_token, "", ""},
      {trim_key_value_delimiters, "\"apiKey\":", "apiKey"},
      {trim_key_value_delimiters, "='token'", "token"},
      {trim_key_value_delimiters, " key:", " key"},
      {trim_key_value_delimiters, "a:b", "a:b"},
      {trim_key_value_delimiters, "\"',:=", ""},
      {trim_key_value_delimiters, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

TEST(Base64, EncodesAndDecodesStrictly) {
  EXPECT_EQ(base64::encode(std::string_view("")), "");
  EXPECT_EQ(base64::encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64::encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64::encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64::decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base64::decode("QUJD"), "ABC");
  for (const char* bad :
       {"Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9"})
    EXPECT_FALSE(base64::decode(bad)) << bad;
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64, BareTextsByTheCallersRule) {
  using Rule = base64::BareRule;
  constexpr Rule strict{.longer_than = 4};
  constexpr Rule url_safe{.longer_than = 4, .alphabet = Rule::Alphabet::AlsoUrlSafe};
  constexpr Rule spaced{.longer_than = 4, .white_space = Rule::WhiteSpace::Removed};
  struct Case {
    std::string_view text;
    bool strict, url_safe, spaced;
  } cases[] = {
      {"QUJD", false, false, false},  // not longer than the rule's length
      {"QUJDRA==", true, true, true},
      {"QU-JD_", false, true, false},
      {"QU JD", false, false, false},  // four characters once the space is passed over
      {"QUJ D\nR\t", false, false, true},
      {"QUJD\xe3\x80\x80R", false, false, true},  // U+3000 IDEOGRAPHIC SPACE
      {"QUJD\xc3\xa9R", false, false, false},     // a letter beyond ASCII
      {"QUJD\xffR", false, false, false},
      {"QUJD:", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::is_bare(c.text, strict), c.strict) << c.text;
    EXPECT_EQ(base64::is_bare(c.text, url_safe), c.url_safe) << c.text;
    EXPECT_EQ(base64::is_bare(c.text, spaced), c.spaced) << c.text;
  }
}

TEST(Base64, PiecesOfAnySizeEncodeAsTheWhole) {
  // Every split of a 1 KiB text into pieces of 1 to 7 bytes (and empty ones) leaves the one or two
  // bytes of an unfinished group waiting for the next piece.
  std::string bytes;
  for (int i = 0; i < 1024; ++i) bytes += static_cast<char>(i * 37 + 11);
  for (std::size_t length : {0u, 1u, 2u, 3u, 1022u, 1023u, 1024u}) {
    const std::string_view whole = std::string_view(bytes).substr(0, length);
    for (std::size_t piece = 1; piece <= 7; ++piece) {
      std::string out = "data:,";
      base64::Encoder encoder(out);
      for (std::size_t at = 0; at < whole.size(); at += piece) {
        encoder.add(whole.substr(at, piece));
        encoder.add({});
      }
      encoder.finish();
      EXPECT_EQ(out, "data:," + base64::encode(whole)) << length << " in pieces of " << piece;
      EXPECT_EQ(out.size(), 6 + base64::encoded_length(length));
    }
  }
}

TEST(Uuid, VersionFourAndUnique) {
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoPartialFile) {
  test::TempDir dir;
  auto target = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  ASSERT_TRUE(write_file_atomically(target, "new", 0600));
  EXPECT_EQ(read_named_file(target, 1024).value(), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A folder in place of the target: the rename fails and the partial file is removed.
  std::filesystem::create_directories(dir.path() / "taken" / "inner");
  auto failed = write_file_atomically(dir.path() / "taken", "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("taken"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  // A missing parent folder.
  EXPECT_FALSE(write_file_atomically(dir.path() / "missing" / "f", "x"));
}

TEST(Folders, FollowTheXdgRules) {
  test::ScopedEnv home;
  home.set("HOME", "/home/u");
  {
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", "/x/data").set("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(folders::app_data_dir(), "/x/data/com.brannock.quillmoor-canvas");
    EXPECT_EQ(folders::app_local_data_dir(), "/home/u/.local/state/com.brannock.quillmoor-canvas");
  }
  {
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", std::nullopt).set("TMPDIR", "not/absolute");
    EXPECT_EQ(folders::app_data_dir(), "/home/u/.local/share/com.brannock.quillmoor-canvas");
    EXPECT_EQ(folders::temp_dir(), "/tmp");
  }
  test::TempDir dir;
  home.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(folders::downloads_dir(), dir.path() / "Downloads");
  std::filesystem::create_directories(dir.path() / ".config");
  std::ofstream(dir.path() / ".config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(folders::downloads_dir(), dir.path() / "Fetched");
}

TEST(Executor, TheBlockingPoolGrowsWhenEveryWorkerWaits) {
  Executor executor(1);
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 20; ++i) {
    executor.spawn_blocking([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  std::unique_lock lock(m);
  // Twenty tasks that all wait can only all start if the pool gave each its own thread.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 20; }));
  release = true;
  cv.notify_all();
}

TEST(Executor, TimersFireAfterTheirDelay) {
  Executor executor(1);
  std::promise<void> fired;
  auto start = std::chrono::steady_clock::now();
  executor.run_after(std::chrono::milliseconds(50), [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// The one clock reading of the program: none before the epoch (callers choose 0 or an error),
// the part of a millisecond left over dropped.
TEST(Clock, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_millis_at(system_clock::time_point(-seconds(5))), std::nullopt);
  EXPECT_EQ(unix_millis_at(system_clock::time_point(-nanoseconds(1))), std::nullopt);
  EXPECT_EQ(unix_millis_at(system_clock::time_point(milliseconds(1234) + microseconds(999))), 1234);
  EXPECT_GT(now_unix_millis(), 1'600'000'000'000);
}

}  // namespace
}  // namespace velmora
