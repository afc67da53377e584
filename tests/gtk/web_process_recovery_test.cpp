// The real window under Xvfb outlives its web process: after a kill -9 of the web process the
// window says so in the log, loads its page again in a new one, and the page answers a command
// within 10 s of the kill, or within three times what the window took to start and load its page
// in the first place when that was slower (a busy machine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WindowUnderXvfb, LoadsItsPageAgainWhenItsWebProcessIsKilled) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::ScopedCapture capture([&](log::Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::optional<int> killed;
  const Clock::time_point begun = Clock::now();
  Clock::time_point killed_at;
  double answered_after_s = -1;
  auto result = test::run_window_probe({
      .script = R"js(return JSON.stringify(await window.__VELMORA_IPC__.invoke("plugin:window|is_visible"));)js",
      .limit = std::chrono::seconds(120),
      .on_result =
          [&](const std::string&) {
            answered_after_s =
                std::chrono::duration<double>(Clock::now() - killed_at).count();
          },
      .run_script_at =
          [&](AppHandle&, int load) {
            if (load == 1) {
              killed = test::kill_web_process();
              killed_at = Clock::now();
              return false;
            }
            return true;
          },
  });
  ASSERT_TRUE(killed) << "no web process of this window was found";
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "true");
  EXPECT_GE(answered_after_s, 0);
  const double first_load_s = std::chrono::duration<double>(killed_at - begun).count();
  EXPECT_LT(answered_after_s, std::max(10.0, 3 * first_load_s))
      << "the first load took " << first_load_s << " s";
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("the web process of window `main` ended (it crashed or was killed); loading "
                     "its page again") != std::string::npos;
  }));
}

}  // namespace
}  // namespace velmora
