// plugin:dialog: message, ask, confirm, open-file and save-file dialogs of the platform. The call
// is answered when the user closes the dialog; the loop keeps running meanwhile.
#include "base/command_errors.hpp"
#include "base/log.hpp"
#include "shell/core/builtins/builtin_table.hpp"
#include "shell/core/shell_core.hpp"
#include "util/record_table.hpp"

namespace velmora {
namespace {

// The JSON shape of one file filter, such as {"name": "Images", "extensions": ["png", "jpg"]}.
// Both fields are required; read_request moves them into the filter type of the request.
struct FilterRecord {
  std::string name;
  std::vector<std::string> extensions;
  static std::expected<FilterRecord, std::string> read(const Json& value) {
    static constexpr record::Table kRecord{
        "DialogFilter",
        record::required("name", &FilterRecord::name),
        record::required("extensions", &FilterRecord::extensions),
    };
    return kRecord.read(value);
  }
};

// Reads the arguments shared by the dialogs; the first failing one is the error.
std::expected<DialogRequest, std::string> read_request(const BuiltinCall& c, DialogKind kind) {
  DialogRequest request;
  request.kind = kind;
  request.window_label = c.invocation.window_label;
  // Open and save take no message, severity or button labels, and the other three take no default
  // path or filters. An argument that does not belong to the kind is ignored, not rejected.
  bool is_file_dialog = kind == DialogKind::Open || kind == DialogKind::Save;
  if (!is_file_dialog) {
    auto message = required_arg<std::string>(c, "message");
    if (!message) return std::unexpected(message.error());
    request.message = std::move(*message);
  }
  auto title = optional_arg<std::string>(c, "title");
  if (!title) return std::unexpected(title.error());
  request.title = title->value_or("");
  if (!is_file_dialog) {
    // The argument named `kind` is the severity of the message and has nothing to do with the
    // DialogKind parameter.
    auto level = optional_arg<std::string>(c, "kind");
    if (!level) return std::unexpected(level.error());
    request.level = level->value_or("info");
    if (request.level != "info" && request.level != "warning" && request.level != "error")
      return std::unexpected(
          fmt::format("unknown dialog kind `{}`: expected info, warning or error", request.level));
    // Ask reads its button texts from yesLabel and noLabel, while message and confirm use okLabel
    // and cancelLabel. Both pairs land in the same two request fields, which stay without a value
    // when the page gives no label.
    const bool ask = kind == DialogKind::Ask;
    auto ok = optional_arg<std::string>(c, ask ? "yesLabel" : "okLabel");
    if (!ok) return std::unexpected(ok.error());
    auto cancel = optional_arg<std::string>(c, ask ? "noLabel" : "cancelLabel");
    if (!cancel) return std::unexpected(cancel.error());
    request.ok_label = std::move(*ok);
    request.cancel_label = std::move(*cancel);
    return request;
  }
  auto default_path = optional_arg<std::string>(c, "defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  request.default_path = std::move(*default_path);
  auto filters = optional_arg<std::vector<FilterRecord>>(c, "filters");
  if (!filters) return std::unexpected(filters.error());
  for (auto& f : filters->value_or(std::vector<FilterRecord>{}))
    request.filters.push_back({std::move(f.name), std::move(f.extensions)});
  // Multiple selection and folder selection are read for the open dialog alone, and both are off
  // unless asked for.
  if (kind == DialogKind::Open) {
    auto multiple = optional_arg<bool>(c, "multiple");
    if (!multiple) return std::unexpected(multiple.error());
    auto directory = optional_arg<bool>(c, "directory");
    if (!directory) return std::unexpected(directory.error());
    request.multiple = multiple->value_or(false);
    request.directory = directory->value_or(false);
  }
  return request;
}

// The operation's name is built from dialog_kind_name, so changing that text also renames what
// pages have to call.
void add_dialog(BuiltinRegistry& r, DialogKind kind) {
  r.add_deferred(fmt::format("plugin:dialog|{}", dialog_kind_name(kind)),
                 [kind](const BuiltinCall& c, ReplyChannel reply) {
                   // This is tested on each call because the table is built once and keeps the
                   // dialogs registered even when they are turned off.
                   if (!c.shell.dialog_enabled()) {
                     reply.error(Json(command_not_found(c.name)));
                     return;
                   }
                   auto request = read_request(c, kind);
                   if (!request) {
                     reply.error(Json(request.error()));
                     return;
                   }
                   log::info("velmora_lib::shell::dialog", "showing a {} dialog",
                             dialog_kind_name(kind));
                   // The reply channel is captured by copy because the answer may come after this
                   // handler has returned. The call itself must not be captured, as it is a local
                   // of run_builtin.
                   c.shell.platform().show_dialog(
                       *request, [reply](Json answer) { reply.success(std::move(answer)); });
                 });
}

}  // namespace

void register_dialog_ops(BuiltinRegistry& r) {
  for (auto kind : {DialogKind::Message, DialogKind::Ask, DialogKind::Confirm, DialogKind::Open,
                    DialogKind::Save})
    add_dialog(r, kind);
}

}  // namespace velmora
