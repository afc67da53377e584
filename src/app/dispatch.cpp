#include "app/dispatch.hpp"

#include <exception>
#include <iterator>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/executor.hpp"
#include "base/log.hpp"
#include "base/managed_state.hpp"
#include "base/settling_work.hpp"
#include "util/utf8.hpp"

namespace velmora {

const CommandSpec* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> map;
    for (const auto& spec : command_table()) map.emplace(spec.name, &spec);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::vector<std::string_view> byte_list_arguments(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  return spec ? byte_list_keys(*spec) : std::vector<std::string_view>{};
}

namespace {

// True when every text and member name of the value is valid UTF-8, the one thing that keeps
// the JSON writer from writing a value.
bool is_writable(const Json& value) {
  if (value.is_string()) return utf8::is_valid(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!utf8::is_valid(it.key()) || !is_writable(it.value())) return false;
    return true;
  }
  if (value.is_array()) return std::all_of(value.begin(), value.end(), is_writable);
  return true;
}

// Runs one command and sends its one reply. Nothing thrown by a handler crosses this point. The
// body goes once the arguments are read from it.
void run_and_reply(const CommandSpec& spec, Invocation& invocation) {
  CommandResult result;
  try {
    result = spec.run(
        CallContext{invocation.command, invocation.body, *invocation.app, &invocation.body});
  } catch (const std::exception& e) {
    log::error(kLogTarget, "command {} failed unexpectedly: {}", spec.name, e.what());
    result = fail(fmt::format("{} failed: {}", spec.name, e.what()));
  } catch (...) {
    log::error(kLogTarget, "command {} failed unexpectedly", spec.name);
    result = fail(fmt::format("{} failed", spec.name));
  }
  if (result) {
    // A value that cannot be written (invalid UTF-8 in a text) is an error reply with the
    // writer's description of the fault. Only such a value is serialised here, so a large
    // reply is not written twice.
    if (!is_writable(*result)) {
      try {
        (void)result->dump();
      } catch (const std::exception& e) {
        invocation.reply.error(Json(e.what()));
        return;
      }
    }
    invocation.reply.success(std::move(*result));
  } else {
    invocation.reply.error(std::move(result.error().value));
  }
}

// The arguments by which a command names the work it does: an id it carries (a job, a stream, a
// project) and a file it reads or writes.
bool names_the_work(std::string_view key) {
  return key.ends_with("Id") || key == "path" || key.ends_with("Path");
}

// The command as the application's end names it while it still runs: its name and, from its
// arguments, the ids and files it carries ("command export_project_bundle (jobId job-7,
// destinationPath /home/a/p.zip)").
std::string describe_call(const CommandSpec& spec, const InvokeBody& body) {
  std::string what = fmt::format("command {}", spec.name);
  const Json* arguments = std::get_if<Json>(&body);
  if (arguments == nullptr || !arguments->is_object()) return what;
  std::string carried;
  for (const ParamInfo& param : spec.params) {
    if (param.injected || !names_the_work(param.key)) continue;
    auto member = arguments->find(param.key);
    if (member == arguments->end()) continue;
    std::string value;
    if (member->is_string())
      value = SettlingWork::shown(member->get_ref<const std::string&>());
    else if (member->is_number_integer())
      value = member->dump();
    else
      continue;
    fmt::format_to(std::back_inserter(carried), "{}{} {}", carried.empty() ? "" : ", ", param.key,
                   value);
  }
  if (!carried.empty()) fmt::format_to(std::back_inserter(what), " ({})", carried);
  return what;
}

}  // namespace

void dispatch_command(const CommandSpec& spec, Invocation invocation) {
  // The whole invocation moves into one task. Sync commands keep their order: they run one at a
  // time on the executor's serial thread, each replying before the next starts, so neither the
  // window's loop nor a server thread waits for them. Async handlers block on their own work
  // (HTTP, files, child processes), so they run on the elastic blocking pool.
  //
  // The application's end waits for the command until it has answered, so that what a page sent
  // before the close (a save, a paid submission) is not cut off by it.
  ReplyChannel reply = invocation.reply;
  Executor& executor = invocation.app->executor();
  auto hold = std::make_shared<SettlingWork::Hold>(
      executor.settling().hold(describe_call(spec, invocation.body)));
  auto task = [&spec, invocation = std::move(invocation), settling = std::move(hold)]() mutable {
    run_and_reply(spec, invocation);
    // The command lets the application go before the end may go on without it.
    { Invocation finished = std::move(invocation); }
    settling->release();
  };
  auto queued = spec.mode == CommandMode::Sync ? executor.spawn_serial(std::move(task))
                                               : executor.spawn_blocking(std::move(task));
  if (!queued) {
    log::error(kLogTarget, "command {} could not be started: {}", spec.name, queued.error());
    reply.error(Json(fmt::format("{} failed: {}", spec.name, queued.error())));
  }
}

bool invoke_handler(Invocation invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;
  dispatch_command(*spec, std::move(invocation));
  return true;
}

}  // namespace velmora
