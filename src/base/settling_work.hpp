#pragma once
// The work that the application's end waits for: a command that a page sent before the close
// (from its first byte to its answer), a generation job whose service has not answered yet or
// whose outcome is not stored yet, an agent session that is being closed. Each holds a
// `SettlingWork::Hold` while it runs, and says in a few words what it is (the command's name and
// the id it carries, say), so that the work still held when the end gives up on it can be named.
//
// The end begins once (`begin_end`): the hooks given to `on_end` run, and whoever waits for the
// end learns when nothing is held any more. How long it is waited for is the waiter's bound; what
// still runs after it is named by the waiter (`still_held`), reported in more detail by its owner
// where it knows more, and left to the end of the process.
//
// Copies share the same work. Any thread may use it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class SettlingWork {
  struct State;

 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    // Lets the work go before the hold itself goes.
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class SettlingWork;
    using Entry = std::list<std::string>::iterator;
    Hold(std::shared_ptr<State> state, Entry entry) : state_(std::move(state)), entry_(entry) {}
    std::shared_ptr<State> state_;
    Entry entry_{};  // what the hold says it is, among the state's held work
  };

  SettlingWork();

  // A hold for one piece of work, also once the end has begun (a command admitted before the
  // close still hands its hold on to the command it becomes). `what` names the work for the
  // record of what the end left unsettled ("command export_project_bundle (job 7)").
  Hold hold(std::string what) const;
  std::size_t held() const;
  // What the work held now says it is, one entry per hold, in the order they were taken.
  std::vector<std::string> still_held() const;
  // An outside text (an id, a file, a command name a page sent) as a description shows it: cut to
  // kMaxNamedWorkValueBytes and escaped as the log escapes it.
  static std::string shown(std::string_view text);

  // Adds a hook for the beginning of the end (closing what would otherwise run on: agent
  // sessions, for example). Added once the end has begun, it runs at once.
  void on_end(std::function<void()> hook) const;

  // Begins the end: the hooks run in the order they were added, then `settled` is called once,
  // on the thread that lets the last hold go (at once when nothing is held). False, and nothing
  // happens, when the end has begun already.
  bool begin_end(std::function<void()> settled = {}) const;
  bool ending() const;
  // Nobody is called any more when the work settles (its waiter has gone).
  void forget_settled() const;

  // Waits until nothing is held or `deadline` has passed; true when nothing is held.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
