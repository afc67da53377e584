// The executor's threads and the lifetimes that cross them: a blocking pool that counts only the
// threads it started, a serial thread that keeps the order of its tasks, and an application whose
// last reference goes on one of its own executor's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <set>
#include <system_error>

#include "app/dispatch.hpp"
#include "base/executor.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

using test::TestApp;

// An application created for one call whose only references are held by that call: the
// invocation (inside the executor's task) and the reply sink. Both go on an executor thread after
// the reply, so the application ends there; before the hand-off it waited for itself for ever.
TEST(ExecutorLifetime, AReplyDroppingTheLastApplicationReferenceEndsTheApplication) {
  for (int i = 0; i < 200; ++i) {
    // Async (blocking pool) and sync (serial thread) commands in turn.
    const char* command = i % 2 == 0 ? "list_models" : "get_project_record";
    auto ended = std::make_shared<std::promise<void>>();
    auto replied = std::make_shared<std::promise<bool>>();
    auto done = ended->get_future();
    auto answer = replied->get_future();
    {
      auto app = TestApp::create();
      app->on_end([ended] { ended->set_value(); });
      Invocation invocation;
      invocation.command = command;
      invocation.app = app;
      invocation.reply = ReplyChannel([app = std::move(app), replied](bool, Json value) mutable {
        replied->set_value(value != Json("reply channel dropped"));
        app.reset();  // the sink's reference goes first; the task's last
      });
      ASSERT_TRUE(invoke_handler(std::move(invocation)));
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
    EXPECT_TRUE(answer.get()) << i;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the application did not end after call " << i << " (" << command << ")";
  }
}

ThreadStarter failing_after(int allowed) {
  auto left = std::make_shared<std::atomic<int>>(allowed);
  return [left](std::function<void()> body) {
    if (left->fetch_sub(1) <= 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
}

TEST(BlockingPool, AWorkerThatCannotStartIsNotCounted) {
  // No worker runs and none can start: the task is refused and dropped, nothing is counted, and
  // the pool ends at once (it used to wait for the thread it had counted but never started).
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    BlockingPool pool(8, std::chrono::seconds(10), failing_after(0));
    auto queued = pool.submit([held = std::move(held)] {});
    ASSERT_FALSE(queued);
    EXPECT_TRUE(queued.error().starts_with("cannot start a thread: ")) << queued.error();
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_TRUE(watch.expired());  // dropped unrun
  }

  // A worker runs: a task that cannot have its own thread waits for it instead.
  BlockingPool pool(8, std::chrono::seconds(10), failing_after(1));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> second_ran;
  ASSERT_TRUE(pool.submit([released] { released.wait(); }));
  ASSERT_TRUE(pool.submit([&] { second_ran.set_value(); }));
  EXPECT_EQ(pool.thread_count(), 1u);
  release.set_value();
  EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ExecutorLifetime, ACommandThatCannotBeQueuedIsAnsweredWithAnError) {
  // The dispatch answers when the executor refuses the task: here the serial thread has ended.
  auto app = TestApp::create();
  app->executor().shutdown();
  auto sync = app->call("get_project_record", Json{{"projectId", "p"}}, std::chrono::seconds(10));
  EXPECT_FALSE(sync.ok);
  EXPECT_EQ(sync.value, Json("get_project_record failed: the runtime has shut down"));
}

TEST(BlockingPool, EndingAPoolOnItsOwnWorkerStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* pool = new BlockingPool();
        (void)pool->submit([pool] { delete pool; });
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "");
}

TEST(SerialQueue, RunsTasksOneAtATimeInTheOrderQueued) {
  SerialQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::promise<void> last;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(queue.submit([&, i] {
      if (++running > 1) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      }
      --running;
      if (i == 99) last.set_value();
    }));
  }
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(SerialQueue, StopRunsWhatIsQueuedThenRefuses) {
  SerialQueue queue;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(queue.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++ran;
    }));
  queue.stop();
  EXPECT_EQ(ran.load(), 10);
  auto late = queue.submit([&] { ++ran; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the runtime has shut down");
  // A thread that cannot start refuses the first task.
  SerialQueue broken(failing_after(0));
  auto refused = broken.submit([] {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot start a thread: "));
}

}  // namespace
}  // namespace velmora
