// The replies of the four image services, read by their clients as they arrive over HTTP: a
// loopback server answers every request with the input's status and body. The first byte chooses
// the service and the operation (submit or poll; ppio has its one call), the second the status.
#include <httplib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "providers/fal/fal_provider.hpp"
#include "providers/grsai/grsai_provider.hpp"
#include "providers/kie/kie_provider.hpp"
#include "providers/ppio/ppio_provider.hpp"
#include "providers/service_settings.hpp"
#include "support/fuzz_support.hpp"

namespace {

using namespace velmora::providers;

constexpr int kStatuses[] = {200, 200, 200, 201, 202, 400, 401, 404, 429, 500, 503};

struct Service {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  int status = 200;
  std::string body;
  std::shared_ptr<const AiProvider> clients[4];
};

Service& service() {
  static Service* started = [] {
    auto* s = new Service();
    s->server.set_keep_alive_max_count(1000000);
    auto answer = [s](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(s->mutex);
      res.status = s->status;
      res.set_content(s->body, "application/json");
    };
    s->server.Get(".*", answer);
    s->server.Post(".*", answer);
    int port = s->server.bind_to_any_port("127.0.0.1");
    velmora::fuzz::check(port > 0, "no loopback port for the service");
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    s->thread.detach();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ProviderSettings settings;
    settings.ppio_base_url = settings.kie_base_url = settings.kie_upload_base_url =
        settings.fal_base_url = settings.grsai_base_url = origin;
    settings.poll_sleep = [](std::chrono::nanoseconds) {};
    s->clients[0] = kie::new_kie_provider(settings);
    s->clients[1] = fal::new_fal_provider(settings);
    s->clients[2] = grsai::new_grsai_provider(settings);
    s->clients[3] = ppio::new_ppio_provider(settings);
    for (const auto& client : s->clients) (void)client->set_api_key("K");
    return s;
  }();
  return *started;
}

GenerateRequestDto request(std::string model) {
  GenerateRequestDto r;
  r.prompt = "p";
  r.model = std::move(model);
  r.size = "1K";
  r.aspect_ratio = "1:1";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  Service& s = service();
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choice = input.byte() % 7;
  {
    std::lock_guard lock(s.mutex);
    s.status = kStatuses[input.byte() % std::size(kStatuses)];
    s.body = std::string(input.rest());
  }
  static const char* const kModels[] = {"kie/nano-banana-2", "fal/nano-banana-2",
                                        "grsai/nano-banana-2", "ppio/gemini-3.1-flash"};
  if (choice == 6) {
    (void)s.clients[3]->generate(request(kModels[3]));
    return 0;
  }
  const auto& client = *s.clients[choice % 3];
  if (choice < 3) {
    (void)client.submit_resumable(request(kModels[choice % 3]));
    return 0;
  }
  std::optional<Json> descriptor;
  if (choice % 3 == 1)
    descriptor = Json{{"model_path", "fal-ai/nano-banana-2/edit"},
                      {"response_url", nullptr},
                      {"status_url", nullptr}};
  (void)client.poll_resumable({"task-1", descriptor});
  return 0;
}
