// The HTTP client reading reply heads off the wire: a loopback peer answers the n-th connection
// with the n-th reply of the input, written raw, and closes it. The first byte chooses the call
// (`send`, or `stream` following up to 0, 1, 3 or 5 redirects), the body cap, the method, and
// whether the client pools its handles and the request is pinned to an address; the replies
// follow, each after "\n%%\n". In a reply "$SELF" is the peer's origin, "$ALIAS" the same peer
// under the name localhost (another origin) and "$PINNED" the name the request pins to the peer's
// address (a name that resolves nowhere else); "$*<count>(<text>)" is the text up to the next ")"
// written that many times, so that a short input can send heads and trailers past their caps.
//
// Whatever the replies hold: a body never passes its cap, and a 2xx reply whose Content-Length
// announces more is not read at all; the reply's headers have names and trimmed values, and no
// more of them than the caps of a head and of trailers let in; a failure at a cap says which and
// by how much; every
// failure has a message, and no message holds a credential; a stream reports at most one head,
// before its pieces; no more requests go out than the redirects allow, a request to another
// origin than the first carries no credential but keeps the other headers, and the pinned
// address is not used once the chain has left its origin.
//
// Replies of more than kMaxFoldedLines folded lines (lines that begin with white space) are left
// out: libcurl's own store of the reply's headers grows a folded header by one realloc per line,
// which the C library does in place and AddressSanitizer does by a fresh block and a copy each
// time, so that 30,000 short folded lines take the sanitized build seconds and a gigabyte while
// the program itself reads them in milliseconds.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fuzz_support.hpp"
#include "support/scripted_peer.hpp"
#include "util/ascii_case.hpp"
#include "util/http_client.hpp"

namespace {

using namespace velmora;

constexpr std::string_view kCredential = "fuzz-credential";
// What "$*<count>(<text>)" may make of one reply, at most: past the caps of a head and its
// trailers, and short of a reply that takes the peer long to write.
constexpr std::size_t kMaxRepeatedBytes = std::size_t{1} << 20;
constexpr std::string_view kPlainHeader = "X-Trace";
constexpr std::size_t kCaps[] = {16, 300, 4096, 0};
constexpr int kRedirects[] = {0, 1, 3, 5};
constexpr std::size_t kMaxFoldedLines = 1'000;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first Content-Length of a head announces more than `cap` bytes (read as a number, leading
// zeros and all; one too large for 64 bits announces more than any cap).
bool announces_more_than(const std::vector<http::Header>& headers, std::size_t cap) {
  for (const auto& h : headers) {
    if (!ascii_iequals(h.name, "Content-Length")) continue;
    if (!all_digits(h.value)) return false;
    std::uint64_t announced = 0;
    auto read = std::from_chars(h.value.data(), h.value.data() + h.value.size(), announced);
    return read.ec == std::errc::result_out_of_range || announced > cap;
  }
  return false;
}

std::size_t folded_lines(std::string_view reply) {
  std::size_t count = 0;
  for (auto at = reply.find('\n'); at != std::string_view::npos; at = reply.find('\n', at + 1))
    count += at + 1 < reply.size() && (reply[at + 1] == ' ' || reply[at + 1] == '\t');
  return count;
}

// Every "$*<count>(<text>)" of a reply written out (a marker without a count or a ")" stays as it
// is).
std::string expand_repeats(std::string_view reply) {
  std::string out;
  std::size_t written = 0;
  while (!reply.empty()) {
    const auto at = reply.find("$*");
    out.append(reply.substr(0, at));
    if (at == std::string_view::npos) break;
    reply.remove_prefix(at + 2);
    std::size_t count = 0;
    auto read = std::from_chars(reply.data(), reply.data() + reply.size(), count);
    const auto open = static_cast<std::size_t>(read.ptr - reply.data());
    const auto close = reply.find(')', open);
    if (read.ec != std::errc() || open >= reply.size() || reply[open] != '(' ||
        close == std::string_view::npos) {
      out.append("$*");
      continue;
    }
    const std::string_view text = reply.substr(open + 1, close - open - 1);
    for (std::size_t i = 0; i < count && written + text.size() <= kMaxRepeatedBytes; ++i) {
      out.append(text);
      written += text.size();
    }
    reply.remove_prefix(close + 1);
  }
  return out;
}

// A failure at a cap names the section and its size past the cap.
void check_cap_failure(std::string_view message) {
  for (std::string_view section : {"headers", "trailers"}) {
    const std::string words = "Too large response " + std::string(section) + ": ";
    const auto at = message.find(words);
    if (at == std::string_view::npos) continue;
    std::string_view figures = message.substr(at + words.size());
    std::size_t bytes = 0, cap = 0;
    auto read = std::from_chars(figures.data(), figures.data() + figures.size(), bytes);
    figures.remove_prefix(static_cast<std::size_t>(read.ptr - figures.data()));
    const bool shaped =
        read.ec == std::errc() && figures.starts_with(" > ") &&
        std::from_chars(figures.data() + 3, figures.data() + figures.size(), cap).ec == std::errc();
    fuzz::check(shaped && cap == kMaxHttpReplySectionBytes && bytes > cap,
                "a failure at a cap does not say by how much", message);
  }
}

void check_headers(const std::vector<http::Header>& headers) {
  // A kept header came from a line of at least its name, a colon, its value and a line feed.
  std::size_t kept = 0;
  for (const auto& h : headers) kept += h.name.size() + h.value.size() + 2;
  fuzz::check(kept <= 2 * kMaxHttpReplySectionBytes, "more headers were kept than the caps let in");
  for (const auto& h : headers) {
    fuzz::check(!h.name.empty() && h.name.find(':') == std::string::npos,
                "a reply header has no name", h.name);
    fuzz::check(h.value.find('\n') == std::string::npos, "a reply header value holds a line end",
                h.name);
    bool trimmed = h.value.empty() ||
                   (h.value.front() != ' ' && h.value.front() != '\t' && h.value.back() != ' ' &&
                    h.value.back() != '\t' && h.value.back() != '\r');
    fuzz::check(trimmed, "a reply header value is not trimmed", h.value);
  }
}

void check_error(const http::Error& error) {
  fuzz::check(!error.message.empty(), "a failure without a message");
  check_cap_failure(error.message);
  fuzz::check(error.message.find(kCredential) == std::string::npos,
              "a failure message holds a credential", error.message);
  check_headers(error.headers);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::fuzz::own_network_namespace();
  velmora::fuzz::clear_proxy_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!fuzz::own_network_namespace()) return 0;
  // The credential reaches the wire only from the request's own headers: replies that write it
  // themselves (into a redirect's target, say) would make every check of it say nothing.
  if (fuzz::as_text(data, size).find(kCredential) != std::string_view::npos) return 0;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t flags = input.byte();
  const bool streaming = flags & 1;
  const int redirects = streaming ? kRedirects[(flags >> 1) & 3] : 0;
  const std::size_t cap = kCaps[(flags >> 3) & 3];
  const bool post = flags & 0x20;
  const bool pooled = flags & 0x40;
  const bool pinned = flags & 0x80;

  fuzz::ScriptedPeer peer;
  const std::string port = std::to_string(peer.port());
  const std::string pinned_origin = "http://pinned.test:" + port;
  const std::string alias = "http://localhost:" + port;
  std::vector<std::string> replies;
  for (std::string_view part : input.parts(fuzz::kPartSeparator)) {
    replies.push_back(expand_repeats(fuzz::replace_each(
        part, {{"$SELF", peer.origin()}, {"$ALIAS", alias}, {"$PINNED", pinned_origin}})));
    if (folded_lines(replies.back()) > kMaxFoldedLines) return 0;
  }
  peer.play(std::move(replies));

  http::ClientOptions options;
  options.max_redirects = redirects;
  if (pooled) options.pooled_idle_time = std::chrono::seconds(30);
  http::Client client(options);
  const std::string first_origin = pinned ? pinned_origin : peer.origin();
  http::Request request = post ? http::Request::post(first_origin + "/r?q=1", "{\"a\":1}")
                               : http::Request::get(first_origin + "/r?q=1");
  if (post) request.header("Content-Type", "application/json");
  request.header("Authorization", "Bearer fuzz-credential-1")
      .header("X-Api-Key", "fuzz-credential-2")
      .header("Cookie", "session=fuzz-credential-3")
      .header(std::string(kPlainHeader), "fuzz-plain");
  if (pinned) request.pinned_addresses = {"127.0.0.1"};
  request.timeout = std::chrono::seconds(5);

  if (!streaming) {
    request.max_body_bytes = cap == 0 ? kMaxHttpReplyBodyBytes : cap;
    auto response = client.send(request);
    if (!response) {
      check_error(response.error());
    } else {
      check_headers(response->headers);
      const std::size_t limit = *request.max_body_bytes;
      if (response->body) fuzz::check(response->body->size() <= limit, "a body passed its cap");
      if (response->body_too_large) fuzz::check(!response->body, "a body too large was kept");
      if (response->is_success() && announces_more_than(response->headers, limit))
        fuzz::check(!response->body, "a body announced larger than the cap was read");
      if (response->body_error) {
        fuzz::check(!response->body_error->message.empty(), "a body failure without a message");
        check_cap_failure(response->body_error->message);
      }
    }
  } else {
    int heads = 0, head_status = 0;
    std::size_t streamed = 0;
    http::StreamHandlers handlers;
    handlers.max_body_bytes = cap;
    handlers.on_head = [&](const http::ResponseHead& head) {
      ++heads;
      head_status = head.status;
      check_headers(head.headers);
    };
    handlers.on_piece = [&](std::string_view piece) {
      fuzz::check(heads == 1, "a piece came before the head");
      streamed += piece.size();
      return true;
    };
    auto outcome = client.stream(request, handlers);
    fuzz::check(heads <= 1, "a stream reported more than one head");
    if (cap != 0) fuzz::check(streamed <= cap, "a stream passed its cap");
    if (!outcome) {
      check_error(outcome.error());
    } else {
      fuzz::check(heads == 1 && head_status == outcome->head.status,
                  "the outcome's head is not the one reported");
      check_headers(outcome->head.headers);
      if (outcome->body_error) check_error(*outcome->body_error);
      bool success = outcome->head.status >= 200 && outcome->head.status <= 299;
      if (cap != 0 && success && announces_more_than(outcome->head.headers, cap))
        fuzz::check(streamed == 0 && outcome->body_error,
                    "a body announced larger than the cap was read");
    }
  }

  // The hops of a chain follow one another, so the peer's list is the chain in order.
  const std::vector<std::string> sent = peer.requests();
  fuzz::check(sent.size() <= static_cast<std::size_t>(redirects) + 1,
              "more requests than the redirects allow");
  bool left_first_origin = false;
  for (const auto& r : sent) {
    std::string origin = fuzz::request_origin(r);
    if (origin != first_origin) {
      left_first_origin = true;
      fuzz::check(r.find(kCredential) == std::string::npos, "a credential went to another origin",
                  r.substr(0, r.find("\r\n")));
    }
    if (pinned && origin == pinned_origin)
      fuzz::check(!left_first_origin, "a pinned address was used after the chain left its origin");
    fuzz::check(r.find("fuzz-plain") != std::string::npos, "a redirect dropped a plain header");
  }
  return 0;
}
