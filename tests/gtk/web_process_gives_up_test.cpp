// The real window under Xvfb does not reload its page for ever: after its web process has ended 3
// times within 30 s it shows a plain page that says so, from which the window can still be closed.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

TEST(WindowUnderXvfb, ShowsAPlainPageAfterItsWebProcessEndedThreeTimes) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level == log::Level::Error) lines.emplace_back(line);
  });
  auto gave_up = [&] {
    std::lock_guard lock(mutex);
    for (const auto& line : lines)
      if (line.find("showing a plain page") != std::string::npos) return true;
    return false;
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
  EXPECT_GE(kills, 3) << "the window gave up before its web process had ended three times";
  ASSERT_LT(kills, kMaxKills) << "the window never gave up";
  Json page = Json::parse(*result);
  EXPECT_EQ(page["text"],
            Json("Its page ended 3 times within 30 seconds, so it is not loaded again. Close the "
                 "window and start the application again."))
      << *result;
  EXPECT_EQ(page["visible"], Json(true)) << *result;
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the web process of window `main` ended (it crashed or was killed), 3 "
                          "times within 30 s; showing a plain page"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace velmora
