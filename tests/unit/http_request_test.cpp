// The request parser of the loopback transport, on its own: what the servers on it are refused
// over the wire is in headless_server_test.cpp and media_endpoint_test.cpp.
#include <gtest/gtest.h>

#include "shell/loopback_http/request.hpp"

namespace velmora {
namespace {

TEST(RequestHead, ARepeatedFieldIsNamedWhateverItsCase) {
  auto head = http1::parse_request_head("GET / HTTP/1.1\r\nHost: a\r\nhost: b");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().reason, "duplicate host header");
}

}  // namespace
}  // namespace velmora
