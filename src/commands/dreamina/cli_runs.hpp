#pragma once
// The Dreamina tool runs alive in this application. Each run registers what it runs, what it has
// printed so far and how it is ended; when the application ends, every run still alive is ended
// with it, so a hung tool cannot outlive the application or keep its shutdown waiting, and each is
// logged with the submit id it has printed, so that a task the service has taken can be found.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
class AppHandle;
class Executor;
}  // namespace velmora

namespace velmora::dreamina {

// What a live run has printed so far: its reader appends as the bytes arrive, and the end reads
// what is there while the run still goes on.
class PrintedSoFar {
 public:
  void append(bool to_stderr, std::string_view bytes);
  // Both streams, handed over once the run has ended.
  std::pair<std::string, std::string> take();
  // The submit id among what has been printed so far, if any.
  std::optional<std::string> submit_id() const;

 private:
  mutable std::mutex mutex_;
  std::string stdout_bytes_;
  std::string stderr_bytes_;
};

// How the runs name a run of the tool with `args`: the tool and its subcommand words, up to the
// first flag ("dreamina text2image", "dreamina session list"), so no prompt or code is logged.
std::string describe_dreamina_run(const std::vector<std::string>& args);

class DreaminaRuns {
 public:
  // Registers a started run (its kill action must not block); nothing when the application is
  // already ending (the caller ends the run at once).
  std::optional<std::uint64_t> add(std::string command, std::shared_ptr<const PrintedSoFar> printed,
                                   std::function<void()> kill);
  void remove(std::uint64_t id);
  // Ends every live run, logs each with its command and the submit id it has printed (or that it
  // has printed none), and refuses new ones.
  void kill_all();
  std::size_t live_count() const;

  // Arranges once that kill_all runs when the executor shuts down, before it waits for its
  // blocking workers.
  void attach(Executor& executor, std::weak_ptr<DreaminaRuns> self);

 private:
  struct Live {
    std::string command;
    std::shared_ptr<const PrintedSoFar> printed;
    std::function<void()> kill;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Live> live_;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
  bool attached_ = false;
};

// The application's live runs, attached to its executor's shutdown.
DreaminaRuns& runs_of(AppHandle& app);

}  // namespace velmora::dreamina
