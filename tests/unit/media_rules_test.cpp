// The pure rules of the media commands: type tables, body checks, media references in replies,
// data URLs and local paths, URLs and origins, local addresses and the route argument.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include <gtest/gtest.h>

#include "commands/image/media/download_route.hpp"
#include "commands/image/media/local_address.hpp"
#include "commands/image/media/media_reference.hpp"
#include "commands/image/media/media_sources.hpp"
#include "commands/image/media/media_types.hpp"
#include "commands/image/media/remote_download.hpp"
#include "support/child_process.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

namespace velmora::media {
namespace {

TEST(MediaRules, ExtensionTablesAndNormalisers) {
  EXPECT_EQ(normalize_image_extension("  .JPEG "), "jpg");
  EXPECT_EQ(normalize_image_extension("tif"), "tif");
  EXPECT_EQ(normalize_image_extension(""), "png");
  EXPECT_EQ(normalize_video_extension("MOV"), "mov");
  EXPECT_EQ(normalize_video_extension("flv"), "mp4");
  EXPECT_EQ(normalize_audio_extension("x-wav"), "wav");
  EXPECT_EQ(normalize_audio_extension("mpeg"), "mp3");
  EXPECT_EQ(normalize_audio_extension("aiff"), "wav");
  EXPECT_EQ(mime_to_extension("image/JPEG; charset=binary"), "jpg");
  EXPECT_EQ(mime_to_extension("application/octet-stream"), "png");
  EXPECT_EQ(mime_to_extension(""), "png");
  EXPECT_EQ(mime_to_extension("audio/x-flac"), "flac");
  EXPECT_EQ(video_mime_for_extension("3gpp"), "video/3gpp");
  EXPECT_EQ(video_mime_for_extension("flv"), "video/mp4");
  EXPECT_EQ(video_mime_for_extension("MOV"), "video/quicktime");
  EXPECT_EQ(audio_mime_for_extension("M4A"), "audio/mp4");
  EXPECT_EQ(audio_mime_for_extension("aiff"), "audio/wav");
  EXPECT_EQ(video_extension_for_content_type(" Video/3GPP2 ; x=y"), "3gpp");
  EXPECT_EQ(video_extension_for_content_type("image/png"), std::nullopt);
  EXPECT_EQ(audio_extension_for_content_type("audio/wave"), "wav");
  // webm is a video and an audio extension; each rule reads the row of its own kind.
  EXPECT_EQ(video_mime_for_extension("webm"), "video/webm");
  EXPECT_EQ(audio_mime_for_extension("WEBM"), "audio/webm");
  EXPECT_EQ(video_extension_for_content_type("audio/webm"), std::nullopt);
  EXPECT_EQ(audio_extension_for_content_type("video/webm"), std::nullopt);
  EXPECT_EQ(normalize_video_extension("m4a"), "mp4");
  EXPECT_EQ(normalize_audio_extension("m4v"), "wav");
  EXPECT_EQ(mime_to_extension("video/3gpp"), "png");
  EXPECT_EQ(mime_to_extension("video/x-m4v"), "m4v");
}

TEST(MediaRules, BodyChecks) {
  EXPECT_TRUE(is_text_content_type("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(is_text_content_type("application/vnd.api+json"));
  EXPECT_TRUE(is_text_content_type("text/plain"));
  EXPECT_FALSE(is_text_content_type("image/svg+xml"));
  EXPECT_FALSE(is_text_content_type("image/png"));
  EXPECT_FALSE(is_text_content_type(""));

  EXPECT_TRUE(sniff_html_body("\xEF\xBB\xBF  \n<!DOCTYPE HTML><html>"));
  EXPECT_TRUE(sniff_html_body("<body>"));
  EXPECT_FALSE(sniff_html_body("<htm"));
  EXPECT_FALSE(sniff_html_body("<div>"));

  std::string four(236, 'a'), five(235, 'a');
  four += "\x01\x02\x03\x04";
  five += "\x01\x02\x03\x04\x05";
  EXPECT_TRUE(looks_like_plain_text(four));
  EXPECT_FALSE(looks_like_plain_text(five));
  EXPECT_TRUE(looks_like_plain_text("\x01\x02\x03\x04"));
  EXPECT_TRUE(looks_like_plain_text("a\tb\r\nc"));
  EXPECT_FALSE(looks_like_plain_text(""));
  EXPECT_FALSE(looks_like_plain_text("\xEF\xBB\xBF\xEF\xBB\xBF  \n"));

  EXPECT_EQ(body_text_snippet("  a \n\t b  ", 120), "a b");
  EXPECT_EQ(body_text_snippet("abcdef", 3), "abc...");
  EXPECT_EQ(body_text_snippet("\xff\xfe", 120), std::nullopt);
  // Only the first 4096 bytes count: invalid UTF-8 after them does not matter.
  EXPECT_EQ(body_text_snippet(std::string(4096, 'x') + "\xff", 2), "xx...");
  // A character cut in two by the 4096-byte window is no fault of the body.
  std::string straddling = std::string(4095, 'x') + "\xC3\xA9";
  EXPECT_EQ(body_text_snippet(straddling, 1), "x...");
}

TEST(MediaRules, MediaReferencesInReplies) {
  std::string b64_301(301, 'A'), b64_300(300, 'A');
  struct Case {
    std::string text;
    std::optional<std::string> found;
  } cases[] = {
      {"  https://store.example/signed?sig=1  ", "https://store.example/signed?sig=1"},
      {R"({"status_url":"https://h/s","result":{"url":"https://cdn/x"}})", "https://cdn/x"},
      {R"({"callback_url":"https://h/a.png"})", std::nullopt},
      {R"({"id":"https://h/a.PNG?x=1#y"})", "https://h/a.PNG?x=1#y"},
      {R"({"id":"https://h/a"})", std::nullopt},
      {R"({"id":"https://h/a.Tiff"})", "https://h/a.Tiff"},
      {R"({"id":"https://h/a.svg"})", std::nullopt},
      {R"({"id":"https://h/a.mp4"})", std::nullopt},
      {R"({"id":"https://h/apng"})", std::nullopt},
      {R"({"webhook":"data:image/png;base64,AAAA"})", "data:image/png;base64,AAAA"},
      {R"({"image":"DATA:IMAGE/PNG;base64,AAAA"})", std::nullopt},
      {R"({"b64_json":")" + b64_301 + R"("})", "data:image/png;base64," + b64_301},
      {R"({"b64_json":")" + b64_300 + R"("})", std::nullopt},
      {R"({"b64_json":")" + b64_300.substr(0, 150) + R"(\n)" + b64_300.substr(150) + R"(A"})",
       "data:image/png;base64," + b64_301},
      {R"({"id":")" + b64_301 + R"("})", std::nullopt},
      {R"({"data":"{\"url\":\"https://cdn/in\"}"})", "https://cdn/in"},
      {R"({"images":["https://cdn/1","https://cdn/2"]})", "https://cdn/1"},
      {"\xEF\xBB\xBF{\"url\":\"https://cdn/x\"}", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {b64_301, "data:image/png;base64," + b64_301},
  };
  for (const auto& c : cases) EXPECT_EQ(find_media_in_json(c.text), c.found) << c.text;

  // Depth: the root object is depth 0, so 7 wrapping objects put the text at depth 8.
  auto nested = [](int levels) {
    std::string text = R"("https://cdn/deep")";
    for (int i = 0; i < levels; ++i) text = R"({"a":)" + text + "}";
    return R"({"url":)" + text + "}";
  };
  EXPECT_EQ(find_media_in_json(nested(7)), "https://cdn/deep");
  EXPECT_EQ(find_media_in_json(nested(8)), std::nullopt);
}

TEST(MediaRules, DataUrls) {
  auto ok = decode_data_url("data:image/jpeg;name=x;base64,QQ==");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, "A");
  EXPECT_EQ(ok->extension, "jpg");
  auto empty = decode_data_url("data:;base64,");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(empty->extension, "png");
  struct Case {
    std::string text;
    std::string error;
  } failures[] = {
      {"data:image/png;base64", "Invalid data URL format"},
      {"data:image/png,QQ==", "Only base64 data URL is supported"},
      {"Data:image/png;base64,QQ==", "Only base64 data URL is supported"},
      {"data:image/png;base64,QQ==\n", "Failed to decode data URL: Invalid symbol 10, offset 4."},
      {"data:image/png;base64,QQ=", "Failed to decode data URL: Invalid padding"},
      {"data:image/png;base64,QQ", "Failed to decode data URL: Invalid input length."},
      {"data:image/png;base64,QR==",
       "Failed to decode data URL: Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : failures) {
    auto r = decode_data_url(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(MediaRules, LocalPathsAndUrlExtensions) {
  EXPECT_EQ(normalize_local_path_input("  \"'/tmp/x.png'\"  "), "/tmp/x.png");
  EXPECT_EQ(normalize_local_path_input(" File:///tmp/a%20b.png"), "/tmp/a b.png");
  EXPECT_EQ(normalize_local_path_input(" '' "), "");

  EXPECT_EQ(url_path_extension("https://h/a/photo.JPEG?x=1.gif#y.bmp"), "jpg");
  EXPECT_EQ(url_path_extension("https://h/a\\b.webp"), "webp");
  EXPECT_EQ(url_path_extension("https://cdn.example.com"), "com");
  EXPECT_EQ(url_path_extension("https://h/.env"), std::nullopt);
  EXPECT_EQ(url_path_extension("https://h/a/.."), std::nullopt);
  EXPECT_EQ(url_path_extension("https://h/view"), std::nullopt);
}

TEST(MediaRules, UrlsAndOrigins) {
  struct Case {
    std::string text;
    std::optional<std::string> href;
    std::string origin;
  } cases[] = {
      {"HTTP://Example.COM:80/a/./b/../c?x=1#f", "http://example.com/a/c?x=1#f",
       "http://example.com"},
      {"https://h:443", "https://h/", "https://h"},
      {"http://h:8188/view", "http://h:8188/view", "http://h:8188"},
      {"http://0x7f.1/x", "http://127.0.0.1/x", "http://127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:8080/a b", "http://[::1]:8080/a%20b", "http://[::1]:8080"},
      {"http://b\xC3\xBC"
       "cher.de/",
       "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de"},
      {"mailto:x@y", "mailto:x@y", "null"},
      {"http://exa mple.com/", std::nullopt, ""},
      {"http://", std::nullopt, ""},
      {"http://999.1.1.1/", std::nullopt, ""},
      {"/relative", std::nullopt, ""},
      // A file URL's first path segment is no host unless two slashes stand before it.
      {"file:///home/u/a.png", "file:///home/u/a.png", "null"},
      {"file:///C:/x", "file:///C:/x", "null"},
      {"file://C:/x", "file:///C:/x", "null"},
      {"file:/etc/x", "file:///etc/x", "null"},
      {"file:etc", "file:///etc", "null"},
      {"file://Host/share", "file://host/share", "null"},
      {"file://localhost/tmp", "file:///tmp", "null"},
      {"file:////x", "file:////x", "null"},
      {"file://u@localhost/x", std::nullopt, ""},
      {"file://localhost:1/x", std::nullopt, ""},
      {"file://h:9/x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_EQ(url.has_value(), c.href.has_value()) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->href(), *c.href);
    EXPECT_EQ(url->origin(), c.origin);
  }
  auto base = parse_url("http://h/a/b/c?q#f");
  ASSERT_TRUE(base);
  for (auto [ref, expected] :
       std::initializer_list<std::pair<const char*, const char*>>{{"../d", "http://h/a/d"},
                                                                  {"//other/x", "http://other/x"},
                                                                  {"/root", "http://h/root"},
                                                                  {"?n", "http://h/a/b/c?n"},
                                                                  {"", "http://h/a/b/c?q"},
                                                                  {"https://z", "https://z/"}}) {
    auto url = parse_url(ref, &*base);
    ASSERT_TRUE(url) << ref;
    EXPECT_EQ(url->href(), expected) << ref;
  }
  // An empty authority keeps nothing of the base's: no port without a host.
  auto ported = parse_url("x://h:9/a");
  ASSERT_TRUE(ported);
  auto empty_authority = parse_url("///y", &*ported);
  ASSERT_TRUE(empty_authority);
  EXPECT_EQ(empty_authority->href(), "x:///y");

  EXPECT_EQ(remote_media_display_name("http://127.0.0.1:8188/view"), "127.0.0.1/view");
  EXPECT_EQ(remote_media_display_name("https://cdn.example/a/b%20c/"), "cdn.example/b%20c");
  EXPECT_EQ(remote_media_display_name("https://cdn.example"), "cdn.example/remote-media");
  EXPECT_EQ(remote_media_display_name("not a url"), "remote-media");
  EXPECT_EQ(parse_remote_media_url("ftp://h/x").error(),
            "Remote media URL must use HTTP or HTTPS and include a host");
  EXPECT_EQ(parse_remote_media_url("http://a b/").error(), "Remote media URL is malformed");
}

TEST(MediaRules, LocalAddresses) {
  // Each range with addresses inside it and its neighbours just outside. A range that carries an
  // IPv4 address is local by that address, so it holds a public one too; a globally reachable
  // block inside a local range is public, and the range around it stays local.
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      // 0.0.0.0/8, 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"127.0.0.2", true},
      {"169.254.1.1", true},
      {"172.31.0.1", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"8.8.8.8", false},
      // 100.64.0.0/10, the shared address space
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.1", false},
      // 224/3: multicast, the reserved block and the broadcast address
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"223.255.255.255", false},
      // 192.0.0.0/24, the protocol assignments, their anycast addresses (often the user's own
      // router) included
      {"192.0.0.0", true},
      {"192.0.0.255", true},
      {"191.255.255.255", false},
      {"192.0.1.0", false},
      {"192.0.0.8", true},
      {"192.0.0.9", true},
      {"192.0.0.10", true},
      {"192.0.0.11", true},
      // 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24, the documentation networks
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.1.255", false},
      {"192.0.3.0", false},
      {"198.51.100.0", true},
      {"198.51.100.255", true},
      {"198.51.99.255", false},
      {"198.51.101.0", false},
      {"203.0.113.0", true},
      {"203.0.113.255", true},
      {"203.0.112.255", false},
      {"203.0.114.0", false},
      // 192.88.99.2/32, the 6a44 relay
      {"192.88.99.2", true},
      {"192.88.99.1", false},
      {"192.88.99.3", false},
      // 198.18.0.0/15, the benchmarking networks
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.0", false},
      // ::/96: ::, ::1 and the IPv4-compatible forms, whatever address they hold
      {"::", true},
      {"::1", true},
      {"::127.0.0.1", true},
      {"::a00:1", true},
      {"::8.8.8.8", true},
      {"::1:0:0:1", false},
      // ::ffff:0:0/96, IPv4-mapped
      {"::ffff:10.0.0.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:224.0.0.1", true},
      {"::ffff:192.0.2.2", true},
      {"::ffff:8.8.8.8", false},
      // ::ffff:0:0:0/96, IPv4-translated
      {"::ffff:0:7f00:1", true},
      {"::ffff:0:a9fe:101", true},
      {"::ffff:0:808:808", false},
      {"::ffff:1:7f00:1", false},
      {"::fffe:ffff:7f00:1", false},
      // 64:ff9b::/96, NAT64: the IPv4 address in the last 32 bits
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::cb00:7101", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b::1:7f00:1", false},
      {"64:ff9a:ffff:ffff:ffff:ffff:7f00:1", false},
      // 64:ff9b:1::/48, local-use NAT64, whose gateway may use a prefix of 48 to 96 bits: an
      // address is local when the IPv4 address at any place that fits it is
      {"64:ff9b:1::7f00:1", true},
      {"64:ff9b:1:ab:cd:ef:c0a8:101", true},
      {"64:ff9b:1::a:0:100:0", true},  // 10.0.0.1 after a 64-bit prefix (1.0.0.0 at the end)
      {"64:ff9b:1::808:808", false},
      {"64:ff9b:1:ab:cd:ef:808:808", false},
      {"64:ff9b:1:0:8:808:800:0", false},  // 8.8.8.8 after a 64-bit prefix
      // a 48- or 56-bit prefix leaves the last 32 bits zero, which read as 0.0.0.0
      {"64:ff9b:1:808:8:808::", true},
      {"64:ff9b:2::7f00:1", false},
      {"64:ff9b:0:ffff:ffff:ffff:7f00:1", false},
      // 100::/64, discard-only, and 100:0:0:1::/64, the dummy prefix
      {"100::", true},
      {"100::ffff:ffff:ffff:ffff", true},
      {"100:0:0:1::", true},
      {"100::1:ffff:ffff:ffff:ffff", true},
      {"100:0:0:2::", false},
      {"ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      // 2001::/23, the protocol assignments, but for the globally reachable blocks in it (not
      // the anycast addresses)
      {"2001:1::", true},
      {"2001:1::4", true},
      {"2001:2::1", true},
      {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:200::", false},
      {"2001:1::1", true},
      {"2001:1::2", true},
      {"2001:1::3", true},
      {"2001:3::", false},
      {"2001:3:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:2:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:4::", true},
      {"2001:4:112::", false},
      {"2001:4:112:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:4:111:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:4:113::", true},
      {"2001:20::", false},
      {"2001:2f:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:1f:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:30::", false},
      {"2001:3f:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:40::", true},
      // 2001::/32, Teredo: the client's address, inverted, in the last 32 bits
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},   // 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:3fff:fdfd", true},   // 192.0.2.2
      {"2001::ffff:ffff", true},                        // 0.0.0.0
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // 8.8.8.8
      {"2001:1:4136:e378:8000:63bf:f7f7:f7f7", true},   // past Teredo, in the assignments
      // 2001:db8::/32 and 3fff::/20, the documentation prefixes
      {"2001:db8::", true},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db9::", false},
      {"3fff::", true},
      {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"3fff:1000::", false},
      // 2002::/16, 6to4: the IPv4 address after the prefix
      {"2002:7f00:1::", true},
      {"2002:c0a8:101::1", true},
      {"2002:c000:202::", true},
      {"2002:808:808::", false},
      {"2003:7f00:1::", false},
      {"2001:ffff:7f00:1::", false},
      // 5f00::/16, segment routing identifiers
      {"5f00::", true},
      {"5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"5eff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"5f01::", false},
      // fc00::/7, fe80::/10, the old site-local fec0::/10 and ff00::/8 multicast
      {"fd00::1", true},
      {"fe80::1", true},
      {"fec0::1", true},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"ff02::1", true},
      // no address at all
      {"localhost", false},
      {"", false},
  };
  for (const auto& [address, local] : cases)
    EXPECT_EQ(is_local_ip_address(address), local) << address;
  for (auto [url, local] :
       std::initializer_list<std::pair<const char*, bool>>{{"http://LOCALHOST/", true},
                                                           {"http://x.localhost/", true},
                                                           {"http://localhost./", true},
                                                           {"http://a.localhost./", true},
                                                           {"http://A.LocalHost../", true},
                                                           {"http://localhost%2E/", true},
                                                           {"http://localhost\xE3\x80\x82/", true},
                                                           {"http://localhost.example/", false},
                                                           {"http://notlocalhost./", false},
                                                           {"http://[::1]/", true},
                                                           {"http://[::ffff:10.0.0.1]/", true},
                                                           {"http://[::127.0.0.1]/", true},
                                                           {"http://0.1.2.3/", true},
                                                           {"http://100.64.0.1/", true},
                                                           {"http://224.0.0.1/", true},
                                                           {"http://255.255.255.255/", true},
                                                           {"http://192.0.2.2./", true},
                                                           {"http://example.com/", false}})
    EXPECT_EQ(is_local_url_host(*parse_url(url)), local) << url;
}

// Makes every later netlink socket of this process fail as a full descriptor table would
// (EMFILE), which is how the kernel's interface list becomes unreadable; other descriptors stay
// available to whatever else the process needs (the sanitizers' runtime opens pipes to check
// memory). False when the filter could not be installed.
bool refuse_netlink_sockets() {
#if defined(__x86_64__) || defined(__aarch64__)
  const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
#if defined(__x86_64__)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 1, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)),
                    const_cast<sock_filter*>(program)};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
  return false;
#endif
}

// When this host's own addresses cannot be read (the kernel's list cannot be opened), every
// address is judged local: a download is refused rather than let through to this host.
TEST(MediaRules, UnreadableInterfaceListJudgesEveryAddressLocal) {
  auto result = test::run_in_child([] {
    if (!refuse_netlink_sockets()) return 77;
    EXPECT_TRUE(is_local_ip_address("8.8.8.8"));
    EXPECT_TRUE(is_local_url_host(*parse_url("http://[2a00::7]/")));
    EXPECT_FALSE(is_local_ip_address("example.com"));
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (result.exit_code == 77) GTEST_SKIP() << "no system call filter can be installed here";
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
}

TEST(MediaRules, RoutesAndTheirArgument) {
  EXPECT_EQ(parse_media_network_route("   "), network::Route::System);
  EXPECT_EQ(parse_media_network_route(" direct "), network::Route::Direct);
  EXPECT_EQ(parse_media_network_route("custom-proxy"), network::Route::CustomProxy);
  EXPECT_EQ(parse_media_network_route("System").error(), "Unsupported media network route: System");

  EXPECT_EQ(MediaNetworkRouteDto::read(Json::object()).error(), "missing field `route`");
  auto from_array = MediaNetworkRouteDto::read(Json::array({"direct", nullptr, "http://p"}));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->configured_provider_origin, "http://p");
}

TEST(MediaRules, ContentCheck) {
  // An image is checked by its header alone: pixel data damaged after it still passes.
  std::string png = test::make_png(2, 3, 6, 8);
  png.resize(png.find("IDAT") + 4);
  png += "damaged after the header";
  EXPECT_EQ(check_remote_media_content("image", "image/png", png), std::nullopt);
  // The header is read by the codec that the image commands decode with, in a direct call as in
  // the program: a format it reads passes, an AVIF (it has no reader) does not.
  EXPECT_EQ(check_remote_media_content("image", "image/qoi", test::make_qoi(3, 2)), std::nullopt);
  EXPECT_EQ(check_remote_media_content("image", "image/x-portable-pixmap", test::make_ppm16(3, 2)),
            std::nullopt);
  std::string avif(
      "\0\0\0\x1c"
      "ftypavif\0\0\0\0avifmif1miaf",
      28);
  avif.append(12, '\0');
  EXPECT_EQ(
      check_remote_media_content("image", "image/avif", avif),
      "Remote result did not return decodable image bytes (content-type=image/avif, bytes=40)");
  EXPECT_EQ(check_remote_media_content("image", "application/json", R"({"url":"https://c/x"})"),
            std::nullopt);
  EXPECT_EQ(check_remote_media_content("image", "application/octet-stream", "<html>oops</html>"),
            "Remote result did not return image bytes (content-type=application/octet-stream, "
            "bytes=17)");
  EXPECT_EQ(check_remote_media_content("video", "video/mp4", "\xEF\xBB\xBF {\"error\":1}"),
            "Remote result did not return video bytes (content-type=video/mp4, bytes=15)");
  EXPECT_EQ(check_remote_media_content("image", "image/png", std::string("\0\xff\x10", 3)),
            "Remote result did not return decodable image bytes (content-type=image/png, bytes=3)");
  std::string mp4(
      "\0\0\0\x18"
      "ftypmp42\xff\xfe",
      14);
  EXPECT_EQ(check_remote_media_content("video", "video/mp4", mp4), std::nullopt);
}

}  // namespace
}  // namespace velmora::media
