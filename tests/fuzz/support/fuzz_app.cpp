#include "support/fuzz_app.hpp"

#include <cstdlib>
#include <filesystem>

#include <openssl/crypto.h>

#include "app/compiled_config.hpp"
#include "app/state_setup.hpp"
#include "base/executor.hpp"
#include "base/managed_state.hpp"
#include "shell/core/asset_table.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace velmora::fuzz {

namespace {

// OpenSSL sets itself up on its first use, in whatever thread that is, and keeps what it made
// then in that thread's state until the process ends. Made in a worker of the blocking pool, whose
// threads outlive the leak check, that reads as a leak of each run; made here, on the main
// thread, it is held as long as the process.
void init_crypto_here() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

}  // namespace

FuzzApp& FuzzApp::get() {
  // Nothing a harness runs may reach a service off this machine.
  ::setenv("VELMORA_SERVER_CONFIG_BASE_URL", "http://127.0.0.1:9", 0);
  static FuzzApp* app = nullptr;
  if (app == nullptr) {
    app = new FuzzApp(scratch_folder());
    std::atexit([] { delete app; });
  }
  return *app;
}

FuzzApp::FuzzApp(const std::filesystem::path& root)
    : context_((init_crypto_here(), build_app_context(packaged_asset_table()))),
      state_(create_app_state()),
      executor_(std::make_unique<Executor>(2)) {
  paths_.app_data = root / "data";
  paths_.app_local_data = root / "local";
  paths_.temp = root / "temp";
  paths_.downloads = root / "Downloads";
  std::filesystem::create_directories(paths_.temp);
}

FuzzApp::~FuzzApp() {
  executor_->shutdown();
  state_.reset();
  executor_.reset();
}

void FuzzApp::emit(std::string_view, const Json&) {
  ++events_;
}

}  // namespace velmora::fuzz
