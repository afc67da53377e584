#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "support/run_task.hpp"
#include "util/async.hpp"

namespace velmora {
namespace {
using namespace std::chrono_literals;
using async::Task;

Task<bool> dropped_sender_closes(async::Executor ex) {
  auto [tx, rx] = async::make_oneshot<int>(ex);
  { auto gone = std::move(tx); }
  auto got = co_await rx.receive();
  co_return !got.has_value();
}

TEST(AsyncToolkit, DroppedSenderWakesTheReceiverWithClosed) {
  EXPECT_TRUE(test::run_task(dropped_sender_closes));
}

Task<void> send_later(async::OneshotSender<std::string> tx, async::Duration delay) {
  co_await async::sleep_for(delay);
  tx.send("value");
}

// The receive raced against a 50 ms timer: the value when it comes first, else nothing.
Task<std::optional<std::string>> race_value(async::Executor ex, async::Duration send_after) {
  auto [tx, rx] = async::make_oneshot<std::string>(ex);
  asio::co_spawn(ex, send_later(std::move(tx), send_after), asio::detached);
  auto receiving = rx.receive();
  auto raced = co_await async::with_timeout(std::move(receiving), 50ms);
  if (!raced || !*raced) co_return std::nullopt;
  co_return **raced;
}

TEST(AsyncToolkit, ValueRacesATimerAndTheLoserIsCancelled) {
  EXPECT_EQ(test::run_task([](async::Executor ex) { return race_value(ex, 0ms); }), "value");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::run_task([](async::Executor ex) { return race_value(ex, 400ms); }), std::nullopt);
  // The sender still runs to its end after the race (the loop waits for it), but the race
  // itself ended at the timer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

Task<void> hold(async::Semaphore& gate, std::vector<std::string>& log, std::string name) {
  auto permit = co_await gate.acquire();
  log.push_back(name + " in");
  co_await async::sleep_for(30ms);
  log.push_back(name + " out");
}

Task<std::vector<std::string>> two_waiters(async::Executor ex) {
  async::Semaphore gate(ex, 1);
  std::vector<std::string> log;
  auto a = async::spawn_task(ex, hold(gate, log, "a"));
  auto b = async::spawn_task(ex, hold(gate, log, "b"));
  co_await a.wait();
  co_await b.wait();
  EXPECT_TRUE(gate.try_acquire());
  co_return log;
}

TEST(AsyncToolkit, SemaphoreAdmitsOneOfTwoWaitersAtATime) {
  auto log = test::run_task(two_waiters);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
}

// A wait that loses a race (a timed-out lock, a cancelled wait) leaves nothing behind: the
// permit released after it is free, and an event set after it still wakes the next waiter.
Task<std::vector<bool>> after_lost_races(async::Executor ex) {
  std::vector<bool> seen;
  async::AsyncMutex lock(ex);
  auto held = lock.try_lock();
  auto timed_out = co_await async::with_timeout(lock.lock(), 10ms);
  seen.push_back(timed_out.has_value());
  held.release();
  seen.push_back(static_cast<bool>(lock.try_lock()));

  async::Event event(ex);
  seen.push_back(co_await async::with_timeout(event.wait(), 10ms));
  auto waiter = async::spawn_task(ex, event.wait());
  co_await async::sleep_for(10ms);
  event.set();
  seen.push_back(co_await async::with_timeout(waiter.wait(), 5s));
  co_return seen;
}

TEST(AsyncToolkit, ALostRaceLosesNoPermitAndNoWakeUp) {
  EXPECT_EQ(test::run_task(after_lost_races), (std::vector<bool>{false, true, false, true}));
}

Task<int> throws_after_wait() {
  co_await async::sleep_for(1ms);
  throw std::runtime_error("reader blew up");
}

Task<int> waits_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
  co_await timer.async_wait(asio::use_awaitable);  // throws when cancelled
  co_return 1;
}

Task<int> seven() {
  co_return 7;
}

Task<std::vector<std::string>> task_outcomes(async::Executor ex) {
  std::vector<std::string> seen;
  auto failing = async::spawn_task(ex, throws_after_wait());
  auto outcome = co_await failing.join();
  seen.push_back(outcome ? "value" : outcome.error().description);

  auto fine = async::spawn_task(ex, seven());
  auto got_seven = co_await fine.join();
  seen.push_back(got_seven ? std::to_string(*got_seven) : got_seven.error().description);

  auto aborted = async::spawn_task(ex, waits_long());
  aborted.abort();
  auto cancelled = co_await aborted.join();
  seen.push_back(cancelled ? "value" : cancelled.error().description);

  // A bounded wait: the task that ends in time is left alone, the other one is stopped.
  auto quick = async::spawn_task(ex, seven());
  seen.push_back(co_await async::wait_or_abort(quick, 5s) ? "in time" : "late");
  auto slow = async::spawn_task(ex, waits_long());
  seen.push_back(co_await async::wait_or_abort(slow, 50ms) ? "in time" : "late");
  auto stopped = co_await slow.join();
  seen.push_back(stopped ? "value" : stopped.error().description);
  co_return seen;
}

TEST(AsyncToolkit, TaskHandleCarriesTheResultOrTheFailureText) {
  auto start = std::chrono::steady_clock::now();
  auto seen = test::run_task(task_outcomes);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"task panicked: reader blew up", "7", "task was cancelled",
                                      "in time", "late", "task was cancelled"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Waits on its own signal while it owns the sending end, as a process supervisor does.
Task<void> waits_holding_its_sender(async::OneshotSender<int> /*held*/,
                                    async::OneshotReceiver<int> rx) {
  co_await rx.wait();
}

TEST(AsyncToolkit, TasksStillWaitingWhenTheLoopEndsAreDroppedQuietly) {
  asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = async::make_oneshot<int>(io.get_executor());
    asio::co_spawn(io, waits_holding_its_sender(std::move(tx), std::move(rx)), asio::detached);
  }
  io.run_for(20ms);
  io.stop();
  // Destroying the loop destroys the tasks, and with them the senders of signals whose waits the
  // loop has already abandoned.
}

}  // namespace
}  // namespace velmora
