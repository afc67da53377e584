// The window's clipboard under Xvfb: text that another program (xclip) holds reads back through
// GTK unchanged, an image copied from the page is offered to other programs (xclip pastes it as a
// PNG of the same pixels), and the page reads the image back as a PNG file.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/compiled_config.hpp"
#include "app/dispatch.hpp"
#include "app/reveal.hpp"
#include "app/state_setup.hpp"
#include "base/app_handle.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "platform/process/async_process.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/builder.hpp"
#include "shell/core/window_host.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/gtk/gtk_clipboard.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/ending_loop.hpp"
#include "util/base64.hpp"

namespace velmora {
namespace {

constexpr const char* kText = "  held by xclip\n";

process::ChildCommand xclip(std::vector<std::string> args) {
  process::ChildCommand command{.program = "xclip", .args = std::move(args)};
  command.set_env("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  command.set_env("DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  return command;
}

// A 37x21 RGBA image with varying colour and alpha.
codec::Image source_image() {
  codec::Image image = codec::blank_image(37, 21, codec::PixelLayout::Rgba8);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 4) & 0xff);
  return image;
}

std::string png_of(const Json& bytes) {
  std::string out;
  for (const auto& b : bytes) out += static_cast<char>(b.get<int>());
  return out;
}

struct Probe {
  AppHandle* app = nullptr;
  bool started = false;
  std::string script;
  std::optional<std::string> result;
  std::optional<std::string> pasted;  // what xclip pasted while the window owned the clipboard
  std::string error;
};
Probe probe;

void probe_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    probe.result = text;
    g_free(text);
    g_object_unref(value);
  } else {
    probe.error = error != nullptr ? error->message : "no result";
    g_clear_error(&error);
  }
  // Another program pastes while the loop runs (GTK answers it from the loop).
  std::thread([] {
    auto run = process::run_captured(xclip({"-selection", "clipboard", "-t", "image/png", "-o"}));
    if (run && run->success())
      probe.pasted = run->stdout_bytes;
    else
      probe.error += " xclip could not paste";
    probe.app->run_on_main_thread([] { probe.app->exit(0); });
  }).detach();
}

void on_page_load(AppHandle& app, std::string_view label, PageLoadEvent event) {
  on_main_page_load(app, label, event);
  if (label != "main" || event != PageLoadEvent::Finished || probe.started) return;
  probe.started = true;
  auto window =
      std::dynamic_pointer_cast<GtkShellWindow>(dynamic_cast<WindowHost&>(app).get_window("main"));
  if (!window) {
    probe.error = "the main window is not a GTK window";
    app.exit(1);
    return;
  }
  webkit_web_view_call_async_javascript_function(window->web_view(), probe.script.c_str(), -1,
                                                 nullptr, nullptr, nullptr, nullptr,
                                                 &probe_finished, nullptr);
}

TEST(WindowClipboardUnderXvfb, CopiesAndReadsThroughTheGtkClipboard) {
  // xclip holds a text in the foreground until the window takes the clipboard.
  auto holder_command = xclip({"-selection", "clipboard", "-quiet"});
  holder_command.stdin_mode = process::Stdio::Pipe;
  holder_command.stdout_mode = holder_command.stderr_mode = process::Stdio::Null;
  auto holder = process::ProcessTree::spawn(holder_command);
  ASSERT_TRUE(holder) << holder.error();
  {
    process::UniqueFd in = holder->take_stdin();
    ASSERT_EQ(::write(in.get(), kText, std::strlen(kText)),
              static_cast<ssize_t>(std::strlen(kText)));
  }
  // On a busy machine xclip can take a while to own the selection; the window starts only then.
  bool held = false;
  for (int i = 0; i < 300 && !held; ++i) {
    auto run = process::run_captured(xclip({"-selection", "clipboard", "-o"}));
    held = run && run->stdout_bytes == kText;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(held) << "xclip did not take the clipboard within 30 s";

  const codec::Image image = source_image();
  auto png = codec::encode_png(image);
  ASSERT_TRUE(png) << png.error();
  probe.script = R"js(
const ipc = window.__VELMORA_IPC__;
const before = await ipc.invoke("read_system_clipboard", {});
await ipc.invoke("copy_image_source_to_clipboard", { source: ")js" +
                 std::string("data:image/png;base64,") + base64::encode(*png) + R"js(" });
const after = await ipc.invoke("read_system_clipboard", {});
return JSON.stringify({ before, after });
)js";

  register_gtk_backend();
  auto backend = choose_shell_backend();
  ASSERT_TRUE(backend) << backend.error();
  ShellSetup setup;
  setup.state = create_app_state();
  setup.context = build_app_context(packaged_asset_table());
  setup.on_page_load = &on_page_load;
  setup.setup = [](AppHandle& app) -> std::expected<void, std::string> {
    probe.app = &app;
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          probe.error = "the page did not answer within 60 s";
          probe.app->exit(2);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return setup_app(app);
  };
  setup.opener_plugin = setup.dialog_plugin = true;
  setup.invoke_handler = &invoke_handler;
  auto code = (*backend)->run(std::move(setup));
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(probe.result) << probe.error;

  Json measured = Json::parse(*probe.result);
  EXPECT_EQ(measured["before"]["text"], kText);
  EXPECT_TRUE(measured["before"]["image"].is_null());
  const Json& read_back = measured["after"]["image"];
  ASSERT_TRUE(read_back.is_object()) << *probe.result;
  EXPECT_EQ(read_back["fileName"], "pasted-image.png");
  EXPECT_EQ(read_back["mimeType"], "image/png");
  auto round_trip = codec::decode_image(codec::as_bytes(png_of(read_back["bytes"])));
  ASSERT_TRUE(round_trip) << round_trip.error();
  EXPECT_EQ(codec::to_rgba8(*round_trip).pixels, image.pixels);

  ASSERT_TRUE(probe.pasted) << probe.error;
  auto pasted = codec::decode_image(codec::as_bytes(*probe.pasted));
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(pasted->width, 37u);
  EXPECT_EQ(pasted->height, 21u);
  EXPECT_EQ(codec::to_rgba8(*pasted).pixels, image.pixels);
}

// A read asked from another thread as the loop ends is dropped unrun with the loop's queue: it is
// answered at once that the loop is gone, not after the clipboard's time-out.
TEST(WindowClipboardUnderXvfb, AReadTheEndingLoopDropsIsAnsweredThatTheLoopIsGone) {
  GMainContext* context = g_main_context_new();
  auto loop = std::make_shared<EventLoop>(context);
  GtkWindowClipboard clipboard(loop);
  std::expected<std::string, std::string> text;
  std::thread reader;
  EXPECT_EQ(test::run_loop_ending_with_a_task_queued(
                *loop, context, [&] { reader = std::thread([&] { text = clipboard.read_text(); }); }),
            0);
  reader.join();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "the window's event loop is not running");
  loop.reset();
  g_main_context_unref(context);
}

}  // namespace
}  // namespace velmora
