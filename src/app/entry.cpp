/*
 * Chooses between the two ways the process can run, the MCP bridge or the desktop application, and
 * turns each outcome into an exit code. For the application, logging and the managed state come
 * first, then the shell is wired, then the context is built on a separate thread and handed to the
 * shell's loop. Failures travel back as text and are written to stderr at this level.
 */
#include "app/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "app/compiled_config.hpp"
#include "app/dispatch.hpp"
#include "app/reveal.hpp"
#include "app/state_setup.hpp"
#include "base/log.hpp"
#include "commands/external_agent/broker/mcp_bridge.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/builder.hpp"

namespace velmora {
namespace {

void report_fatal(std::string_view message) {
  std::string line = std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Lives on the stack of the thread that starts the job. The new thread writes the results and the
// starter reads them only after the join, so no lock is needed.
struct ConfigThreadJob {
  const ContextBuilder* builder;
  std::shared_ptr<const ShellContext> context;
  std::string error;
};

void* config_thread_main(void* raw) {
  auto* job = static_cast<ConfigThreadJob*>(raw);
  pthread_setname_np(pthread_self(), "app-context");
  // An exception leaving a thread's start function would end the process, so each one becomes text
  // in the job.
  try {
    job->context = (*job->builder)();
    if (!job->context) job->error = "the generated application context is empty";
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::expected<std::shared_ptr<const ShellContext>, std::string> build_context_on_config_thread(
    const ContextBuilder& builder) {
  ConfigThreadJob job{&builder, nullptr, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kConfigThreadStackBytes);
  pthread_t thread;
  // The pthread calls return their error code rather than setting errno, so one `rc` carries the
  // first failure and a refused stack size skips the creation.
  if (rc == 0) rc = pthread_create(&thread, &attr, &config_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(
        fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  // An empty error text means success, which is why a null context also sets one.
  if (!job.error.empty())
    return std::unexpected(
        fmt::format("the generated application context failed during creation: {}", job.error));
  return std::move(job.context);
}

int dispatch_process_mode(std::span<const std::string_view> args) {
  if (is_external_agent_mcp_invocation(args)) {
    auto result = run_external_agent_mcp_bridge(args);
    if (result) return kExitOk;
    report_fatal("external Agent MCP bridge failed: " + result.error());
    return kExitBridgeFailed;
  }
  return run();
}

int run() {
  return run([] { return build_app_context_on_thread(packaged_asset_table()); });
}

int run(ContextBuilder builder) {
  log::init_logging();
  auto state = create_app_state();

  ShellBuilder shell;
  shell.manage(state)
      .on_page_load(&on_main_page_load)
      .setup(&setup_app)
      .plugin(ShellPlugin::Opener)
      .plugin(ShellPlugin::Dialog)
      .invoke_handler(&invoke_handler)
      .byte_arguments(&byte_list_arguments);

  auto context = build_context_on_config_thread(builder);
  if (!context) {
    report_fatal(context.error());
    return kExitFatal;
  }

  auto code = shell.run(std::move(*context));
  log::shutdown_logging();
  if (!code) {
    report_fatal("error while running the application: " + code.error());
    return kExitFatal;
  }
  return *code;
}

}  // namespace velmora
