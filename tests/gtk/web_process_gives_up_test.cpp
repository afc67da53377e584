// The real window under Xvfb does not reload its page for ever: after its web process has ended 3
// times within 30 s it shows a plain page that says so, from which the window can still be closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

TEST(WindowUnderXvfb, ShowsAPlainPageAfterItsWebProcessEndedThreeTimes) {
  using Clock = std::chrono::steady_clock;
  // Every end of the web process the window saw, in order, with when it saw it: the window logs
  // each end as it handles it, on its own thread, right after it noted the time.
  struct End {
    Clock::time_point at;
    bool gave_up;
    std::string line;
  };
  std::mutex mutex;
  std::vector<End> ends;
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    if (line.find("the web process of window `main` ended") == std::string_view::npos) return;
    std::lock_guard lock(mutex);
    ends.push_back({Clock::now(), level == log::Level::Error, std::string(line)});
  });
  auto gave_up = [&] {
    std::lock_guard lock(mutex);
    return !ends.empty() && ends.back().gave_up;
  };
  // Each load of the interface ends its web process again, until the window gives up and shows the
  // plain page instead (its load runs the script). On a busy machine a reload can take long enough
  // for three ends to span more than 30 s; the window then loads the interface once more, and the
  // next kill counts towards the next three.
  constexpr int kMaxKills = 12;
  int kills = 0;
  auto result = test::run_window_probe({
      .script = R"js(
const text = document.getElementById("stopped") ? document.getElementById("stopped").textContent : "";
const visible = await window.__VELMORA_IPC__.invoke("plugin:window|is_visible");
return JSON.stringify({ text, visible, url: location.href });
)js",
      .limit = std::chrono::seconds(240),
      .run_script_at =
          [&](AppHandle&, int) {
            if (gave_up() || kills == kMaxKills) return true;
            if (test::kill_web_process()) ++kills;
            return false;
          },
  });
  ASSERT_TRUE(result) << result.error();
  RecordProperty("kills", kills);
  Json page = Json::parse(*result);
  EXPECT_EQ(page["text"],
            Json("Its page ended 3 times within 30 seconds, so it is not loaded again. Close the "
                 "window and start the application again."))
      << *result;
  EXPECT_EQ(page["visible"], Json(true)) << *result;

  std::lock_guard lock(mutex);
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(kills)) << "each kill is one end the window saw";
  ASSERT_GE(ends.size(), 3u) << "the window gave up before its web process had ended three times";
  ASSERT_TRUE(ends.back().gave_up) << "the window never gave up";
  // The window gives up at the first end that is the third within 30 s, and not before. The times
  // here are taken a moment after the window's own, so a span this close to 30 s proves nothing.
  constexpr auto kWindow = std::chrono::seconds(30);
  constexpr auto kSlack = std::chrono::milliseconds(500);
  auto span = [&](std::size_t i) { return ends[i].at - ends[i - 2].at; };
  const std::size_t last = ends.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    EXPECT_FALSE(ends[i].gave_up) << "end " << i + 1 << ": " << ends[i].line;
    EXPECT_NE(ends[i].line.find("ended (it crashed or was killed); loading its page again"),
              std::string::npos)
        << ends[i].line;
    if (i >= 2) {
      EXPECT_GT(span(i), kWindow - kSlack)
          << "end " << i + 1 << " was the third within 30 s, and the window loaded its page again";
    }
  }
  EXPECT_LE(span(last), kWindow + kSlack)
      << "the window gave up at end " << last + 1 << ", whose two before it span more than 30 s";
  EXPECT_NE(ends[last].line.find("the web process of window `main` ended (it crashed or was "
                                 "killed), 3 times within 30 s; showing a plain page"),
            std::string::npos)
      << ends[last].line;
}

}  // namespace
}  // namespace velmora
