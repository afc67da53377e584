#include "base/logging/glib_bridge.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "base/log.hpp"

namespace velmora::log {
namespace {

Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string_view field_text(const GLogField& f) {
  if (f.value == nullptr) return {};
  const char* text = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string_view(text)
                      : std::string_view(text, static_cast<std::size_t>(f.length));
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                   gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value != nullptr)
      domain = field_text(fields[i]);
    else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
      message = field_text(fields[i]);
  }
  Level level = level_of(flags);
  if (enabled(level, domain)) write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_glib_record, nullptr, nullptr); });
}

}  // namespace velmora::log
