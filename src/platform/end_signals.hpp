#pragma once
// The signals that end the application: SIGINT, SIGTERM and SIGHUP (a closed terminal, the end of
// the session). The application holds them from the first moment of `main`, so that one that comes
// while it starts ends it cleanly once its event loop runs, rather than at once: they are blocked
// there, before the application makes a thread, so every thread it makes inherits the block; and a
// thread that a library made before `main` (the web engine's heap has one) that takes one only
// notes it for the loop. The event loop takes them over (EventLoop::on_termination_signals, run).
// A program the application starts never inherits the block (see reset_signals_for_exec).
#include <signal.h>

namespace velmora {

sigset_t end_signal_set();

// At the start of `main`: notes an end signal that comes from now on instead of its own end of the
// process, and blocks the end signals on the calling thread.
void hold_end_signals();

// True, once, when an end signal was noted since hold_end_signals. The loop asks after it has put
// its own handling in place, so none is lost between the two.
bool take_held_end_signal();

// In a forked child before it starts another program: no signal blocked and every signal with its
// default action (an ignored signal would stay ignored across the exec). Async-signal-safe.
void reset_signals_for_exec();

}  // namespace velmora
