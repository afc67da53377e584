// Redaction of diagnostic log lines (each case is one line and what the reader shows of it), and
// of the authorization credentials of a text kept whole.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/logging/redaction.hpp"

namespace velmora::log {
namespace {

struct Case {
  std::string line;
  std::string expected;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.line), c.expected) << "line: " << c.line;
}

TEST(Redaction, DataUrlsAndBase64) {
  const std::string b64_119(119, 'A');
  const std::string b64_120(120, 'A');
  expect_all({
      {"metadata:abc", "meta[data-url redacted]"},
      {"img DATA:image/png;base64,iVBOR end", "img [data-url redacted] end"},
      {"data: x", "data: x"},
      {"blob " + b64_119 + " end", "blob " + b64_119 + " end"},
      {"blob " + b64_120 + " end", "blob [base64 redacted] end"},
      {"blob " + b64_120 + "== end", "blob [base64 redacted]== end"},
      {"blob " + std::string(60, 'a') + "-_+/" + std::string(60, 'b') + " end",
       "blob [base64 redacted] end"},
  });
}

TEST(Redaction, TokensAndCredentials) {
  expect_all({
      {"Authorization: Bearer abc.def", "Authorization: [redacted] [redacted]"},
      {"sent bearer   tok123, ok", "sent bearer   [redacted], ok"},
      {R"({"password":"hunter2"})", R"({"password":"[redacted]"})"},
      {R"({"api_key":"k1","X-Api-Key":"k2"})",
       R"({"api_key":"[redacted]","X-Api-Key":"[redacted]"})"},
      {R"({"ACCESS_TOKEN": "t"})", R"({"ACCESS_TOKEN": "[redacted]"})"},
      {"mytoken=abc, x", "mytoken=[redacted], x"},
      {"refresh-token: r1; sig=s2", "refresh-token: [redacted]; sig=[redacted]"},
      {R"({"secret":"two words"})", R"({"secret":"[redacted] words"})"},
      {"set-cookie: sid=abc; Path=/", "set-cookie: [redacted]; Path=/"},
      {"token=abc123 open /home/u/x.txt", "token=[redacted] open [local-path redacted]"},
      // A doubled scheme word, or a token run into the next key, hides no credential.
      {"Authorization: Bearer Bearer eyJ0b2tlbiJ9",
       "Authorization: [redacted] [redacted] [redacted]"},
      {"Bearer abc.defAuthorization: Key k1", "Bearer [redacted] Key [redacted]"},
  });
}

// Authorization schemes besides Bearer: the secret after the scheme word goes too.
TEST(Redaction, OtherAuthorizationSchemes) {
  expect_all({
      {"Authorization: Key abc123", "Authorization: [redacted] [redacted]"},
      {R"("Authorization": "Key abc123")", R"("Authorization": "[redacted] [redacted]")"},
      {"authorization=Basic dXNlcjpwYXNz", "authorization=[redacted] [redacted]"},
      {"Proxy-Authorization: basic dXNlcjpwYXNz", "Proxy-Authorization: [redacted] [redacted]"},
      {R"(Authorization: Digest username="u", response="6629fae4")",
       "Authorization: [redacted] [redacted]"},
      // Without an authorization key the words stay ordinary words.
      {"using basic settings and key lookups", "using basic settings and key lookups"},
  });
}

// A text kept whole (a service's error) may hold several lines and schemes: every credential goes,
// whatever stands before or after it.
TEST(Redaction, AuthorizationSchemesInAWholeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"denied\nAuthorization: Digest username=\"u\", response=\"6629fae4\"\r\nretry later",
       "denied\nAuthorization: Digest [redacted]\nretry later"},
      {"WWW-Authenticate: Bearer\nAuthorization: Basic dXNlcjpwYXNz",
       "WWW-Authenticate: Bearer\n[redacted] Basic [redacted]"},
      {"Bearer abc.defAuthorization: Key k1", "Bearer [redacted] Key [redacted]"},
      {"Authorization: Key Bearer tok", "Authorization: Key [redacted] [redacted]"},
      {"Authorization: Digest a=1, Bearer tok", "Authorization: Digest [redacted]"},
      {"Authorization: Bearer Bearer eyJ0b2tlbiJ9", "Authorization: Bearer [redacted] [redacted]"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(redact_authorization(text), expected) << "text: " << text;
}

TEST(Redaction, BodiesQueriesAndFragments) {
  expect_all({
      {R"(request body: {"a":1, "b":2})", "request body: [redacted]"},
      {"Response_Body=xyz more", "Response_Body=[redacted]"},
      {"body: x", "body: x"},
      {"see ?page=2&size=10", "see ?page=[redacted]&size=[redacted]"},
      {"see ?page=&x=1", "see ?page=[redacted]&x=[redacted]"},
      {"q ?" + std::string(64, 'n') + "=v", "q ?" + std::string(64, 'n') + "=[redacted]"},
      {"q ?" + std::string(65, 'n') + "=v", "q ?" + std::string(65, 'n') + "=v"},
      {"issue #42", "issue #[redacted]"},
      {"a # b", "a # b"},
      {"GET /api/items?page=2&size=10#top", "GET [local-path redacted]"},
  });
}

TEST(Redaction, LocalPaths) {
  expect_all({
      {R"(open C:\Temp\a b.txt)", "open [local-path redacted] b.txt"},
      {R"(open c:\x)", "open [local-path redacted]"},
      {"open C:/a/b", "open C:/a/b"},
      {R"((C:\x\y))", "([local-path redacted]"},
      {"x (/a/b) y", "x ([local-path redacted] y"},
      {"/tmp", "/tmp"},
      {"/tmp/", "[local-path redacted]"},
      {"path=/var/log/app.log", "path=[local-path redacted]"},
      {R"(share \\server\share\f.txt)", "share [local-path redacted]"},
      {"file:///C:/a/b.txt", "file:///C:/a/b.txt"},
      {"nothing to see here", "nothing to see here"},
  });
}

// A path of a million bytes in one line repeats one group 200,000 times.
TEST(Redaction, VeryLongPathLine) {
  std::string path;
  for (int i = 0; i < 200000; ++i) path += "/a.b";
  EXPECT_TRUE(redact_log_line("open " + path + " done") == "open [local-path redacted] done");
}

}  // namespace
}  // namespace velmora::log
