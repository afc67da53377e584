/*
 * Keeps one flag that the handler sets on an end signal and take_held_end_signal reads and clears
 * in one step. hold_end_signals installs the handlers before it blocks the signals, so one that
 * arrives in between is noted rather than ending the process.
 */
#include "platform/end_signals.hpp"

#include <pthread.h>

#include <atomic>

namespace velmora {
namespace {

std::atomic<bool> g_end_noted{false};
// A signal handler may use an atomic only if it is lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);

void note_end_signal(int) {
  g_end_noted.store(true, std::memory_order_relaxed);
}

}  // namespace

sigset_t end_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void hold_end_signals() {
  struct sigaction note {};
  note.sa_handler = &note_end_signal;
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &note, nullptr);
  const sigset_t set = end_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool take_held_end_signal() {
  return g_end_noted.exchange(false);
}

void reset_signals_for_exec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace velmora
