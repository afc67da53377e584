// The four image services' clients through whole flows, each request answered by the next reply
// of a script: kie, fal and grsai submit, poll, and generate (the submit and its polls until the
// task ends); ppio generates in one call. A loopback server stands in for every service; a second
// loopback origin stands for somewhere else, which the replies may name (as a status or result
// URL, a redirect's Location or a reference); nothing may ever ask it.
//
// The input: a byte choosing the flow, a byte shaping the request, one byte per reference image,
// then the script: replies separated by 0x01, each a status byte, a byte of content type and
// headers, and the body, in which "$S" stands for the service's origin and "$O" for the other.
//   request byte: bits 0-1 the number of references (0 to 3), bit 2 the "pro" model, bits 3-4 the
//                 poll descriptor of a fal poll, bit 5 extra parameters
//   type byte:    bits 0-2 the content type, bit 3 a Location field naming the other origin
// A request after the script's end is answered 500, and must be the flow's last.
//
// Whatever the replies: a failure has a message (only a task's own failure may be empty, as the
// service wrote it); every request reaches the service's origin with that service's key and no
// other, and none the other origin; no request comes once a call has returned; and a result URL,
// a task id, is a text that a reply of the call held.
#include <httplib.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "providers/fal/fal_provider.hpp"
#include "providers/grsai/grsai_provider.hpp"
#include "providers/kie/kie_provider.hpp"
#include "providers/ppio/ppio_provider.hpp"
#include "providers/service_settings.hpp"
#include "support/fuzz_support.hpp"
#include "util/http_client.hpp"

namespace {

using namespace velmora;
using namespace velmora::providers;

constexpr int kStatuses[] = {200, 200, 200, 200, 201, 202, 204, 301, 302,
                             307, 400, 401, 403, 404, 405, 429, 500, 503};
constexpr std::string_view kContentTypes[] = {
    "application/json", "application/json; charset=utf-8", "text/plain",
    "text/html",        "application/octet-stream",        "",
};
constexpr std::size_t kMaxScriptedReplies = 64;

struct Reply {
  int status = 200;
  std::string content_type;
  bool location = false;
  std::string body;
};

// What one origin's server saw and what it answers with.
struct Script {
  std::vector<Reply> replies;
  std::size_t next = 0;
  std::size_t past_end = 0;  // requests answered after the last reply: at most one
  std::vector<std::string> authorizations;
  std::vector<std::string> served_bodies;
  std::size_t requests = 0;  // over the whole run
};

class Origin {
 public:
  explicit Origin(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    server_.set_keep_alive_max_count(1000000);
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    fuzz::check(port_ > 0, "no loopback port for a stand-in origin");
    std::thread([this] { server_.listen_after_bind(); }).detach();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
};

struct Stage {
  std::mutex mutex;
  Script service;
  std::size_t requests_when_last_call_ended = 0;
  std::size_t elsewhere_requests = 0;
  std::string elsewhere_first;
  std::unique_ptr<Origin> service_origin;
  std::unique_ptr<Origin> other_origin;
  std::string service_url, other_url;
  std::shared_ptr<const AiProvider> clients[4];
  std::filesystem::path reference_file;
};

constexpr std::string_view kKeys[] = {"kie-key-5d1", "fal-key-83c", "grsai-key-0a7",
                                      "ppio-key-e42"};
constexpr std::string_view kSchemes[] = {"Bearer ", "Key ", "Bearer ", "Bearer "};

std::string substituted(std::string_view text, const Stage& stage) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'S' || text[i + 1] == 'O')) {
      out += text[i + 1] == 'S' ? stage.service_url : stage.other_url;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Stage& stage() {
  static Stage* made = [] {
    auto* s = new Stage();
    s->service_origin = std::make_unique<Origin>([s](const httplib::Request& req,
                                                     httplib::Response& res) {
      std::lock_guard lock(s->mutex);
      Script& script = s->service;
      ++script.requests;
      script.authorizations.push_back(req.get_header_value("Authorization"));
      if (script.next >= script.replies.size()) {
        // Checked here: a flow that goes on past its first unscripted answer may never end.
        fuzz::check(++script.past_end == 1, "the flow went on asking after the script had ended");
        res.status = 500;
        res.set_content("the script has ended", "text/plain");
        return;
      }
      const Reply& reply = script.replies[script.next++];
      res.status = reply.status;
      res.body = reply.body;
      if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
      if (reply.location) res.set_header("Location", s->other_url + "/moved");
      script.served_bodies.push_back(reply.body);
    });
    s->other_origin =
        std::make_unique<Origin>([s](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(s->mutex);
          if (s->elsewhere_requests++ == 0)
            s->elsewhere_first =
                req.method + " " + req.path + " with " + req.get_header_value("Authorization");
          res.status = 200;
          res.set_content(R"({"code":200,"data":{"taskId":"elsewhere"}})", "application/json");
        });
    s->service_url = s->service_origin->origin();
    s->other_url = s->other_origin->origin();
    ProviderSettings settings;
    settings.ppio_base_url = settings.kie_base_url = settings.kie_upload_base_url =
        settings.fal_base_url = settings.grsai_base_url = s->service_url;
    settings.poll_sleep = [](std::chrono::nanoseconds) {};
    s->clients[0] = kie::new_kie_provider(settings);
    s->clients[1] = fal::new_fal_provider(settings);
    s->clients[2] = grsai::new_grsai_provider(settings);
    s->clients[3] = ppio::new_ppio_provider(settings);
    for (std::size_t i = 0; i < 4; ++i) (void)s->clients[i]->set_api_key(std::string(kKeys[i]));
    s->reference_file = fuzz::scratch_folder() / "reference.png";
    std::ofstream(s->reference_file, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
    return s;
  }();
  return *made;
}

std::string reference(std::uint8_t choice, const Stage& s) {
  switch (choice % 11) {
    case 0:
      return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";
    case 1:
      return "data:image/png;base64,@@not base64@@";
    case 2:
      return s.other_url + "/reference.png";
    case 3:
      return "https://images.invalid/reference.png";
    case 4:
      return std::string(344, 'Q');  // bare Base64 of 258 bytes
    case 5:
      return s.reference_file.string();
    case 6:
      return "file://" + s.reference_file.string();
    case 7:
      return "asset://localhost/reference.png";
    case 8:
      return (fuzz::scratch_folder() / "missing.png").string();
    case 9:
      return "   ";
    default:
      return "data:text/plain,not an image";
  }
}

// Every text a reply body holds as JSON, and those inside texts that are JSON themselves.
void collect_texts(const Json& value, std::set<std::string>& out, int depth) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    out.insert(text);
    if (depth < 3)
      if (auto inner = http::parse_reply_json(text)) collect_texts(*inner, out, depth + 1);
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_texts(item, out, depth);
  }
}

struct Flow {
  int service;  // 0 kie, 1 fal, 2 grsai, 3 ppio
  enum { Generate, Submit, Poll } operation;
};
constexpr Flow kFlows[] = {
    {0, Flow::Generate}, {0, Flow::Submit},   {0, Flow::Poll},     {1, Flow::Generate},
    {1, Flow::Submit},   {1, Flow::Poll},     {2, Flow::Generate}, {2, Flow::Submit},
    {2, Flow::Poll},     {3, Flow::Generate},
};

std::optional<Json> fal_descriptor(int choice, const Stage& s) {
  const std::string path = "/fal-ai/nano-banana-2/requests/task-1";
  switch (choice) {
    case 0:
      return std::nullopt;
    case 1:
      return Json{{"model_path", "fal-ai/nano-banana-2/edit"},
                  {"status_url", s.service_url + path + "/status"},
                  {"response_url", s.service_url + path}};
    case 2:
      return Json{{"model_path", "fal-ai/nano-banana-2"},
                  {"status_url", s.other_url + path + "/status"},
                  {"response_url", s.other_url + path}};
    default:
      return Json{{"model_path", nullptr}, {"status_url", 5}, {"response_url", "x"}};
  }
}

GenerateRequestDto request_of(int service, std::uint8_t shape, fuzz::Cursor& input,
                              const Stage& s) {
  static constexpr std::string_view kModels[4][2] = {
      {"kie/nano-banana-2", "kie/nano-banana-pro"},
      {"fal/nano-banana-2", "fal/nano-banana-pro"},
      {"grsai/nano-banana-2", "grsai/nano-banana-pro"},
      {"ppio/gemini-3.1-flash", "gemini-3.1-flash-edit"},
  };
  GenerateRequestDto r;
  r.prompt = "a lighthouse at dusk";
  r.model = std::string(kModels[service][(shape >> 2) & 1]);
  r.size = "1K";
  r.aspect_ratio = "16:9";
  if (const int count = shape & 3; count > 0) {
    r.reference_images.emplace();
    for (int i = 0; i < count; ++i) r.reference_images->push_back(reference(input.byte(), s));
  }
  if (shape & 0x20)
    r.extra_params = std::map<std::string, Json>{{"enable_web_search", true},
                                                 {"thinking_level", " High "},
                                                 {"grsai_pro_model", "nano-banana-pro-vip"}};
  return r;
}

std::vector<Reply> script_of(std::string_view text, const Stage& s) {
  std::vector<Reply> replies;
  fuzz::Cursor rest(text);
  while (!rest.empty() && replies.size() < kMaxScriptedReplies) {
    Reply reply;
    reply.status = kStatuses[rest.byte() % std::size(kStatuses)];
    const std::uint8_t type = rest.byte();
    reply.content_type = std::string(kContentTypes[(type & 7) % std::size(kContentTypes)]);
    reply.location = type & 0x08;
    reply.body = substituted(rest.until('\x01'), s);
    replies.push_back(std::move(reply));
  }
  return replies;
}

void check_failure(const AiError& error) {
  fuzz::check(error.kind == AiErrorKind::TaskFailed || !error.detail.empty(),
              "a failure without a message", error.display_text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Stage& s = stage();
  fuzz::Cursor input(fuzz::as_text(data, size));
  const Flow flow = kFlows[input.byte() % std::size(kFlows)];
  const std::uint8_t shape = input.byte();
  GenerateRequestDto request = request_of(flow.service, shape, input, s);
  const std::vector<Reply> replies = script_of(input.rest(), s);
  {
    std::lock_guard lock(s.mutex);
    fuzz::check(s.service.requests == s.requests_when_last_call_ended,
                "a request came after its call had returned");
    s.service = Script{replies, 0, 0, {}, {}, s.service.requests};
  }

  const AiProvider& client = *s.clients[flow.service];
  std::vector<std::string> results;  // result URLs and task ids the call gave
  if (flow.operation == Flow::Generate) {
    auto url = client.generate(std::move(request));
    if (url)
      results.push_back(*url);
    else
      check_failure(url.error());
  } else if (flow.operation == Flow::Submit) {
    auto submitted = client.submit_resumable(std::move(request));
    if (!submitted)
      check_failure(submitted.error());
    else if (auto* task = std::get_if<SubmittedTask>(&*submitted))
      results.push_back(task->external_task_id);
    else
      results.push_back(std::get<CompletedImage>(*submitted).result_url);
  } else {
    std::optional<Json> descriptor;
    if (flow.service == 1) descriptor = fal_descriptor((shape >> 3) & 3, s);
    auto polled = client.poll_resumable({"task-1", descriptor});
    if (!polled)
      check_failure(polled.error());
    else if (auto* done = std::get_if<CompletedImage>(&*polled))
      results.push_back(done->result_url);
  }

  std::lock_guard lock(s.mutex);
  const Script& seen = s.service;
  fuzz::check(s.elsewhere_requests == 0, "a request reached the other origin", s.elsewhere_first);
  s.requests_when_last_call_ended = seen.requests;
  const std::string key = std::string(kSchemes[flow.service]) + std::string(kKeys[flow.service]);
  for (const auto& authorization : seen.authorizations)
    fuzz::check(authorization == key, "a request without the service's own key", authorization);
  if (!results.empty()) {
    std::set<std::string> texts;
    for (const auto& body : seen.served_bodies) {
      // Read both as sent and as the clients read a reply's text (bytes that are not UTF-8 as
      // U+FFFD).
      http::Response response;
      response.body = body;
      for (const auto& text : {body, response.text()})
        if (auto value = http::parse_reply_json(text)) collect_texts(*value, texts, 0);
    }
    for (const auto& result : results)
      fuzz::check(texts.contains(result), "a result that no reply held", result);
  }
  return 0;
}
