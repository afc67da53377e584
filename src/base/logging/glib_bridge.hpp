#pragma once
// Routes the records of GLib, GTK and WebKit (their structured log writer) into the program's
// log, under the same filter and to the same output. The target is the library's log domain.
namespace velmora::log {

// Installs the writer once per process; later calls do nothing.
void route_glib_logs();

}  // namespace velmora::log
