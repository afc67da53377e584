// Native dialogs of the WebKitGTK backend. Each is shown without a nested loop; its response
// signal answers the call.
#include <gtk/gtk.h>

#include <utility>

#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

// One dialog that still waits for its answer. It lives on the heap and the GTK signal handlers
// reach it through a raw pointer, so exactly one of them must own it; the show functions below
// settle which.
struct PendingDialog {
  DialogRequest request;
  DialogDone done;
  GtkPlatform* platform = nullptr;
  std::uint64_t id = 0;
  // Answered once: by the user, or as dismissed when the application closes.
  void answer(Json value) {
    // The entry goes before the callback runs, so the platform no longer holds a dismissal for a
    // dialog that is already answered.
    platform->forget_dialog(id);
    // `done` is emptied before it is called, so a second answer, such as the destruction that
    // follows a response, finds nothing to call.
    if (done) std::exchange(done, nullptr)(std::move(value));
  }
};

// The level is compared exactly; an empty or unknown one falls through to the information icon.
GtkMessageType message_type(const std::string& level) {
  if (level == "warning") return GTK_MESSAGE_WARNING;
  if (level == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

void show_message_dialog(GtkWindow* parent, std::unique_ptr<PendingDialog> pending) {
  const DialogRequest& r = pending->request;
  // The message goes in as an argument of "%s", so a percent sign in it is shown as it is and not
  // read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(r.level), GTK_BUTTONS_NONE, "%s", r.message.c_str());
  if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
  if (r.kind == DialogKind::Message) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.value_or("Ok").c_str(), GTK_RESPONSE_OK);
  } else {
    // Ask and the remaining kind differ only in their default labels: No and Yes against Cancel
    // and Ok. A label in the request wins over either.
    const bool ask = r.kind == DialogKind::Ask;
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          r.cancel_label.value_or(ask ? "No" : "Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.value_or(ask ? "Yes" : "Ok").c_str(),
                          GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The answer goes with the dialog: the user's response, or a dismissal when the dialog is
  // destroyed otherwise (with its window, or as the application closes).
  PendingDialog* p = pending.get();
  // Dismissing sends a cancel response, so it takes the same path as a click. The raw pointer
  // stays usable because answer() removes this entry when the dialog is answered or destroyed.
  p->platform->remember_dialog(
      p->id, [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
  // This handler borrows the pending dialog. It answers first and destroys the widget last, since
  // the destruction sets off the handler below, which owns the data.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* p = static_cast<PendingDialog*>(data);
        p->answer(p->request.kind == DialogKind::Message ? Json("Ok")
                                                         : Json(response == GTK_RESPONSE_OK));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      p, nullptr, G_CONNECT_DEFAULT);
  // The owner of the pending dialog: the closure's notify deletes it once the handler is dropped.
  // After a response its answer has no effect; without one it reports false, or Ok for a message.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* p = static_cast<PendingDialog*>(data);
        p->answer(p->request.kind == DialogKind::Message ? Json("Ok") : Json(false));
      }),
      pending.release(), [](gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); },
      G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

// A file chooser is dismissed as a cancel would dismiss it.
void remember_chooser(PendingDialog& pending, GtkFileChooserNative* chooser) {
  // Hiding a native chooser emits no response by itself, so the signal is emitted by hand to reach
  // the handler that answers and frees.
  pending.platform->remember_dialog(pending.id, [chooser] {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
    g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
  });
}

void show_file_dialog(GtkWindow* parent, std::unique_ptr<PendingDialog> pending) {
  const DialogRequest& r = pending->request;
  const bool save = r.kind == DialogKind::Save;
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(r.title.empty() ? nullptr : r.title.c_str(), parent, action,
                                  save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  // A save names one file, so a request for several counts only when opening.
  gtk_file_chooser_set_select_multiple(files, !save && r.multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  for (const auto& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // An extension comes without its dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(files, filter);  // takes the filter over
  }
  // An existing folder is opened itself. Otherwise "/a/b/c.txt" opens "/a/b" and, when saving,
  // proposes "c.txt"; a bare "c.txt" has no folder to open and gives just the name.
  if (r.default_path) {
    std::filesystem::path p(*r.default_path);
    if (std::filesystem::is_directory(p)) {
      gtk_file_chooser_set_current_folder(files, p.c_str());
    } else {
      if (p.has_parent_path() && p.is_absolute())
        gtk_file_chooser_set_current_folder(files, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(files, p.filename().c_str());
    }
  }
  remember_chooser(*pending, chooser);
  // The response handler takes the pending dialog into a unique_ptr, so it is deleted when the
  // handler returns, whatever the response was.
  g_signal_connect_data(chooser, "response",
                        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                          std::unique_ptr<PendingDialog> p(static_cast<PendingDialog*>(data));
                          // Null stands for a cancel and also for an accepted choice without a
                          // file name.
                          Json answer(nullptr);
                          if (response == GTK_RESPONSE_ACCEPT) {
                            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                            Json list = Json::array();
                            for (GSList* n = names; n != nullptr; n = n->next)
                              list.push_back(static_cast<const char*>(n->data));
                            g_slist_free_full(names, g_free);
                            // An open dialog for several files answers with an array even when one
                            // file was picked; the others answer with a single path.
                            if (p->request.multiple && p->request.kind == DialogKind::Open)
                              answer = std::move(list);
                            else if (!list.empty())
                              answer = list[0];
                          }
                          g_object_unref(d);
                          p->answer(std::move(answer));
                        }),
                        pending.release(), nullptr, G_CONNECT_DEFAULT);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

// An unknown window label gives a dialog without a parent. The request is copied, since the dialog
// outlives this call.
void GtkPlatform::show_dialog(const DialogRequest& request, DialogDone done) {
  GtkShellWindow* window = find(request.window_label);
  GtkWindow* parent = window != nullptr ? window->gtk_window() : nullptr;
  auto pending = std::make_unique<PendingDialog>(
      PendingDialog{request, std::move(done), this, ++dialogs_made_});
  if (request.kind == DialogKind::Open || request.kind == DialogKind::Save)
    show_file_dialog(parent, std::move(pending));
  else
    show_message_dialog(parent, std::move(pending));
}

void GtkPlatform::remember_dialog(std::uint64_t id, std::function<void()> dismiss) {
  open_dialogs_.insert_or_assign(id, std::move(dismiss));
}

void GtkPlatform::forget_dialog(std::uint64_t id) {
  open_dialogs_.erase(id);
}

void GtkPlatform::dismiss_dialogs() {
  // Each entry is moved out and erased before it runs, because the answer calls forget_dialog and
  // would otherwise destroy the function while it executes. The loop looks at the map afresh each
  // time, so entries added or removed by an answer do no harm.
  while (!open_dialogs_.empty()) {
    auto dismiss = std::move(open_dialogs_.begin()->second);
    open_dialogs_.erase(open_dialogs_.begin());
    dismiss();
  }
}

}  // namespace velmora
