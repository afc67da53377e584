#pragma once
// A process that cannot open another descriptor, made for real: the soft limit of open files is
// lowered to the lowest free descriptor number, so that the next descriptor the process asks for
// (a socket, a file, a pipe) fails with EMFILE while those already open stay usable. A limit of 0
// would not do: poll refuses more descriptors than the limit. Header-only.
#include <sys/resource.h>
#include <unistd.h>

namespace velmora::test {

class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // From now on no descriptor can be had; safe to call from another thread than the owner's.
  void exhaust() const {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  // The limit as it was when the object was made.
  void restore() const { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace velmora::test
