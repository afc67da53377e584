#include "shell/headless/headless_platform.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "shell/headless/headless_window.hpp"
#include "shell/headless/limits.hpp"
#include "util/named_file.hpp"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::headless";

Json dismissed_answer(DialogKind kind) {
  switch (kind) {
    case DialogKind::Message:
      return Json("Ok");
    case DialogKind::Ask:
    case DialogKind::Confirm:
      return Json(false);
    default:
      return Json(nullptr);
  }
}

}  // namespace

DialogScript::DialogScript(const Json& answers) {
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    auto& queue = queues_[it.key()];
    if (it->is_array())
      for (const auto& a : *it) queue.push_back(a);
  }
}

std::expected<std::shared_ptr<DialogScript>, std::string> DialogScript::from_environment() {
  const char* file = std::getenv("VELMORA_HEADLESS_DIALOGS");
  if (file == nullptr || *file == '\0') return std::make_shared<DialogScript>();
  auto text = read_named_file(file, kMaxDialogScriptBytes);
  if (!text) return std::unexpected("cannot read the dialog answers: " + text.error().message);
  auto json = parse_json(*text);
  if (!json || !json->is_object())
    return std::unexpected(std::string("the dialog answers are not a JSON object"));
  return std::make_shared<DialogScript>(*json);
}

Json DialogScript::next(DialogKind kind) {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(dialog_kind_name(kind));
  if (it == queues_.end() || it->second.empty()) return dismissed_answer(kind);
  Json answer = std::move(it->second.front());
  it->second.pop_front();
  return answer;
}

HeadlessPlatform::HeadlessPlatform(EventLoop& loop, DialogScript& dialogs,
                                   std::function<void(const std::string&)> on_window_closed)
    : loop_(loop), dialogs_(dialogs), on_window_closed_(std::move(on_window_closed)) {}

std::expected<std::shared_ptr<Window>, std::string> HeadlessPlatform::create_window(
    const WindowConfig& config) {
  return std::make_shared<HeadlessWindow>(config, loop_, on_window_closed_);
}

void HeadlessPlatform::deliver_event(std::string_view event, const Json& payload,
                                     const std::vector<std::string>&) {
  // The stream carries every event; the page's bridge hands each to its own listeners.
  events_.publish(dump_json(Json{{"event", event}, {"payload", payload}}));
}

void HeadlessPlatform::show_dialog(const DialogRequest& request, DialogDone done) {
  Json answer = dialogs_.next(request.kind);
  log::info(kTarget, "headless {} dialog answered {}", dialog_kind_name(request.kind),
            dump_json(answer));
  record("dialogs", Json{{"kind", dialog_kind_name(request.kind)},
                         {"title", request.title},
                         {"message", request.message},
                         {"answer", answer}});
  loop_.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

std::expected<void, std::string> HeadlessPlatform::open_url(const std::string& url) {
  log::info(kTarget, "headless shell recorded opening a URL instead of launching a handler");
  record("opener", Json{{"openUrl", url}});
  return {};
}

std::expected<void, std::string> HeadlessPlatform::reveal_items(
    const std::vector<std::filesystem::path>& paths) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p.string());
  log::info(kTarget,
            "headless shell recorded revealing {} item(s) instead of opening a file manager",
            paths.size());
  record("opener", Json{{"revealItems", std::move(list)}});
  return {};
}

void HeadlessPlatform::record(const char* list, Json entry) {
  std::lock_guard lock(mutex_);
  recorded_[list].push_back(std::move(entry));
}

Json HeadlessPlatform::recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace velmora
