#pragma once
// Debian's tinyproxy as a real forward proxy on 127.0.0.1 for tests: started on a free port with
// a configuration of its own in a temporary folder, stopped (by its process id) at the end. Its
// log shows which requests went through it.
#include <filesystem>
#include <string>

#include "support/harness.hpp"

namespace velmora::test {

class Tinyproxy {
 public:
  Tinyproxy();  // fails the test (ADD_FAILURE) when the proxy does not come up
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool running() const { return pid_ > 0; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  // How many requests the log records whose line holds `text` (a target URL, for instance).
  int requests_for(const std::string& text) const;

 private:
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace velmora::test
