#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "commands/external_agent/protocol/guards.hpp"
#include "commands/external_agent/protocol/jsonl.hpp"
#include "support/run_task.hpp"

namespace velmora::agent {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(AgentGuards, RedactionTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"see data:image/png;base64,iVBORw0KGgoAAAANSUhEUg== end", "see [media omitted] end"},
      {"tiny data:image/png;base64,AAAAAAAAAAAAAAA", "tiny data:image/png;base64,AAAAAAAAAAAAAAA"},
      {"Authorization: Bearer abcdef123", "Authorization: [redacted] [redacted]"},
      {"bearer abcde stays", "bearer abcde stays"},
      {R"(password: "hunter22")", R"(password: [redacted]")"},
      {"max_tokens: 100", "max_tokens: 100"},
      {R"({"apiKey":"abc123456789"})", R"({"apiKey":"abc123456789"})"},
      {"use sk-abcdefgh1234 now", "use [credential omitted] now"},
      {"key-1234567 is short", "key-1234567 is short"},
      {"open /tmp/x/y.txt now", "open [local path omitted] now"},
      {"lib /usr/lib/x stays", "lib /usr/lib/x stays"},
      {"home /home/u/project, next", "home [local path omitted], next"},
      // The Linux roots are covered too.
      {"cred /root/.codex/auth.json", "cred [local path omitted]"},
      {"mount /mnt/disk /media/usb /run/user/0 /srv/data",
       "mount [local path omitted] [local path omitted] [local path omitted] [local path omitted]"},
      {"file D:\\work\\a b.txt, and more words\nnext line", "file [local path omitted]\nnext line"},
      {"invalid \xff byte", "invalid \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_agent_text(c.in), c.out) << c.in;
}

TEST(AgentGuards, RedactedTextIsCutAt16384Characters) {
  std::string exact = repeat("\xc3\xa9", 16384);  // non-ASCII characters count as one each
  EXPECT_EQ(redact_agent_text(exact), exact);
  std::string over = exact + "x";
  EXPECT_EQ(redact_agent_text(over), exact + "...[truncated]");
  EXPECT_EQ(truncate_agent_text("abcdef", 3), "abc...[truncated]");
  EXPECT_EQ(truncate_agent_text("abc", 3), "abc");
}

Json nested_arrays(std::size_t arrays, Json innermost) {
  Json value = std::move(innermost);
  for (std::size_t i = 0; i < arrays; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(AgentGuards, SanitizeLimits) {
  const std::string nesting = "JSON payload nesting exceeds the external Agent limit.";
  // 16 arrays put the number at depth 16 (allowed); 17 at depth 17.
  EXPECT_TRUE(sanitize_agent_json(nested_arrays(16, 1)));
  auto deep = sanitize_agent_json(nested_arrays(17, 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, nesting);
  EXPECT_EQ(deep.error().code, AgentErrorCode::InvalidRequest);
  EXPECT_FALSE(deep.error().retryable);
  // An empty array at depth 16 holds no value deeper.
  Json empty_inner = Json::array();
  for (int i = 0; i < 16; ++i) empty_inner = Json::array({empty_inner});
  EXPECT_TRUE(sanitize_agent_json(empty_inner));

  Json array = Json::array();
  for (int i = 0; i < 256; ++i) array.push_back(i);
  EXPECT_TRUE(sanitize_agent_json(array));
  array.push_back(256);
  EXPECT_EQ(sanitize_agent_json(array).error().message,
            "JSON array exceeds the external Agent limit.");
  Json object = Json::object();
  for (int i = 0; i < 256; ++i) object["k" + std::to_string(i)] = i;
  EXPECT_TRUE(sanitize_agent_json(object));
  object["k256"] = 256;
  EXPECT_EQ(sanitize_agent_json(object).error().message,
            "JSON object exceeds the external Agent limit.");
}

TEST(AgentGuards, SanitizeBlanksCredentialKeysAndRedactsStrings) {
  Json huge = Json::array();
  for (int i = 0; i < 300; ++i) huge.push_back(i);
  Json input = {{"z", "path /tmp/secret.txt"}, {"X-Api-Key", "kept"},
                {"authToken", "abc"},          {"maxTokens", 100},
                {"password_hint", "x"},        {"cookie", huge},
                {"apiKey", "abc123456789"},    {"n", {1, true, nullptr}}};
  auto clean = sanitize_agent_json(input);
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_EQ(dump_json(*clean),
            R"({"X-Api-Key":"kept","apiKey":"[redacted]","authToken":"[redacted]",)"
            R"("cookie":"[redacted]","maxTokens":"[redacted]","n":[1,true,null],)"
            R"("password_hint":"[redacted]","z":"path [local path omitted]"})");
}

async::Task<std::vector<std::string>> read_all(async::Executor ex, int fd) {
  asio::posix::stream_descriptor stream(ex, fd);
  JsonlReader<asio::posix::stream_descriptor> reader(stream);
  std::vector<std::string> seen;
  for (;;) {
    auto record = co_await read_jsonl_record(reader);
    if (!record) {
      seen.push_back("error: " + record.error().message);
      break;
    }
    if (!*record) {
      seen.push_back("end");
      break;
    }
    seen.push_back(**record);
  }
  co_return seen;
}

// Writes `bytes` into a pipe from a thread and reads records until the end or an error.
std::vector<std::string> read_records(std::string bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto results = test::run_task([fd = fds[0]](async::Executor ex) { return read_all(ex, fd); });
  writer.join();
  return results;
}

TEST(AgentGuards, JsonlRecords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(read_records("a\r\nb"), (V{"a", "b", "end"}));
  EXPECT_EQ(read_records("\n"), (V{"", "end"}));
  EXPECT_EQ(read_records("\xff\n"), (V{"\xff", "end"}));
  EXPECT_EQ(read_records("\xef\xbb\xbf\n{}\n"), (V{"", "{}", "end"}));
  EXPECT_EQ(read_records("\xff\xfe{}\n"),
            (V{"error: External Agent output must use UTF-8, not UTF-16."}));
  std::string exact(262143, 'x');
  auto accepted = read_records(exact + "\n");
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].size(), 262143u);
  EXPECT_EQ(read_records(exact + "x\n"),
            (V{"error: External Agent emitted an oversized JSONL record."}));
}

}  // namespace
}  // namespace velmora::agent
