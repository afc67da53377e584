#include "shell/gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <cstring>
#include <future>

#include "shell/core/event_loop.hpp"

namespace velmora {
namespace {

using clipboard::ClipboardImage;

constexpr const char* kLoopGone = "the window's event loop is not running";

::GtkClipboard* system_clipboard() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

std::expected<ClipboardImage, std::string> pixels_of(GdkPixbuf* pixbuf) {
  if (pixbuf == nullptr) return std::unexpected(std::string("the clipboard holds no image"));
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4) ||
      width < 0 || height < 0)
    return std::unexpected(std::string("the clipboard image has an unsupported pixel format"));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);
  ClipboardImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  image.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* in = rows + std::size_t(y) * std::size_t(stride);
    char* out = image.rgba.data() + std::size_t(y) * std::size_t(width) * 4;
    for (int x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] = static_cast<char>(in[0]);
      out[1] = static_cast<char>(in[1]);
      out[2] = static_cast<char>(in[2]);
      out[3] = static_cast<char>(channels == 4 ? in[3] : 0xff);
    }
  }
  return image;
}

// An answer that a GTK callback delivers to the waiting thread.
template <class T>
struct Pending {
  std::promise<std::expected<T, std::string>> promise;
};

template <class T>
std::expected<T, std::string> wait_for(std::future<std::expected<T, std::string>>& answer) {
  if (answer.wait_for(kGtkClipboardReadTimeout) != std::future_status::ready)
    return std::unexpected(std::string("the clipboard did not answer in time"));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kLoopGone));
  }
}

// Starts a GTK request on the loop thread and waits for the answer its callback delivers.
// `request` gets the pending answer, which the callback fulfils and deletes. Until then the task
// alone owns it: a task the ending loop drops unrun deletes it, and the broken promise answers at
// once instead of at the time-out.
template <class T, class Request>
std::expected<T, std::string> ask_loop(EventLoop& loop, Request request) {
  auto owned = std::make_shared<std::unique_ptr<Pending<T>>>(std::make_unique<Pending<T>>());
  auto answer = (*owned)->promise.get_future();
  if (!loop.post([owned = std::move(owned), request] { request(owned->release()); }))
    return std::unexpected(std::string(kLoopGone));
  return wait_for(answer);
}

std::expected<std::string, std::string> text_of(const gchar* text) {
  if (text == nullptr) return std::unexpected(std::string("the clipboard holds no text"));
  return std::string(text);
}

}  // namespace

std::expected<std::string, std::string> GtkWindowClipboard::read_text() {
  auto loop = loop_.lock();
  if (!loop) return std::unexpected(std::string(kLoopGone));
  if (loop->is_loop_thread()) {
    gchar* text = gtk_clipboard_wait_for_text(system_clipboard());
    auto answer = text_of(text);
    g_free(text);
    return answer;
  }
  return ask_loop<std::string>(*loop, [](Pending<std::string>* pending) {
    gtk_clipboard_request_text(
        system_clipboard(),
        [](::GtkClipboard*, const gchar* text, gpointer data) {
          auto* waiting = static_cast<Pending<std::string>*>(data);
          waiting->promise.set_value(text_of(text));
          delete waiting;
        },
        pending);
  });
}

std::expected<ClipboardImage, std::string> GtkWindowClipboard::read_image() {
  auto loop = loop_.lock();
  if (!loop) return std::unexpected(std::string(kLoopGone));
  if (loop->is_loop_thread()) {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(system_clipboard());
    auto image = pixels_of(pixbuf);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    return image;
  }
  return ask_loop<ClipboardImage>(*loop, [](Pending<ClipboardImage>* pending) {
    gtk_clipboard_request_image(
        system_clipboard(),
        [](::GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          auto* waiting = static_cast<Pending<ClipboardImage>*>(data);
          waiting->promise.set_value(pixels_of(pixbuf));
          delete waiting;
        },
        pending);
  });
}

std::expected<void, std::string> GtkWindowClipboard::write_image(const ClipboardImage& image) {
  auto loop = loop_.lock();
  if (!loop) return std::unexpected(std::string(kLoopGone));
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 ||
      image.height > INT_MAX || image.rgba.size() / 4 / image.width < image.height)
    return std::unexpected(std::string("the image cannot be placed on the clipboard"));
  return loop->call([&image]() -> std::expected<void, std::string> {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                       static_cast<int>(image.height));
    if (pixbuf == nullptr) return std::unexpected(std::string("out of memory for the image"));
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
    const std::size_t row_bytes = std::size_t(image.width) * 4;
    for (std::uint32_t y = 0; y < image.height; ++y)
      std::memcpy(rows + std::size_t(y) * std::size_t(stride), image.rgba.data() + y * row_bytes,
                  row_bytes);
    gtk_clipboard_set_image(system_clipboard(), pixbuf);
    g_object_unref(pixbuf);
    return {};
  });
}

}  // namespace velmora
