#pragma once
// Runs a function in a forked child and collects its exit code and standard error, for behaviour
// that ends the process.
#include <functional>
#include <map>
#include <string>

namespace velmora::test {

struct ChildResult {
  int exit_code = -1;  // -1 when the child was killed by a signal
  std::string standard_error;
};

// `environment` entries are set in the child before `body` runs (an empty value unsets).
ChildResult run_in_child(const std::function<int()>& body,
                         const std::map<std::string, std::string>& environment = {});

}  // namespace velmora::test
