// The packaged interface: the table holds the built interface files, and every request path is
// answered in the fallback order with its content type.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/compiled_config.hpp"
#include "base/log.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/page_protocol.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

// Reads in binary mode so that images and fonts compare byte for byte. A file that cannot be
// opened gives an empty text, which then shows up as a mismatch.
std::string read_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// size carries two meanings through the encoder call: the room in the buffer going in, and the
// length of the stream coming out. The final resize uses the second, so no unused buffer bytes
// follow the stream.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small table; the stream of "/broken.js" is cut short so it does not decompress.
class PackagedPage : public ::testing::Test {
 protected:
  PackagedPage() {
    const std::pair<const char*, const char*> files[] = {
        {"/index.html", "<html>entry</html>"},
        {"/assets/index-Dl5yfIow.js", "console.log(1)"},
        {"/lighting-presets/golden-hour.png", "PNG"},
        {"/about.html", "<p>about</p>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/logo.svg", "<svg/>"},
        {"/style.css", "a{}"},
        {"/blueprint-figure.glb", "glTF"},
        {"/broken.js", "this stream is cut short"},
    };
    // Both vectors are filled before any pointer into them is taken. Growing keys_ can move its
    // strings, and a short string keeps its characters inside the object, so an earlier c_str()
    // would dangle.
    for (const auto& [key, text] : files) {
      keys_.emplace_back(key);
      blobs_.push_back(compress(text));
    }
    // Cuts whichever blob was added last, so "/broken.js" has to stay the final row of the list.
    // It is done before the entries are built, so that they carry the shortened size.
    blobs_.back().resize(blobs_.back().size() / 2);
    std::vector<PackedAsset> entries;
    for (std::size_t i = 0; i < keys_.size(); ++i)
      entries.push_back({keys_[i].c_str(), blobs_[i].data(), blobs_[i].size()});
    table_ = std::make_unique<AssetTable>(std::move(entries));
  }

  // The table's entries are made from pointers into these two vectors. Members are destroyed in
  // reverse order, so declaring them first keeps them alive until table_ is gone.
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  std::unique_ptr<AssetTable> table_;
};

TEST_F(PackagedPage, AnswersEveryPathInTheFallbackOrder) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // A path is tried as it stands, then with .html, then with /index.html, and at last as the entry
  // page: "/about" ends at about.html, "/docs" at docs/index.html and "/settings" at the entry.
  // The type follows the file that answered, so "/missing.js" is text/html. Repeated and trailing
  // slashes are ignored, %2D is read as a hyphen, and bytes that are not UTF-8 still get the entry
  // page. An asset that does not decompress counts as missing.
  const Case cases[] = {
      {"/", "<html>entry</html>", "text/html"},
      {"", "<html>entry</html>", "text/html"},
      {"/settings", "<html>entry</html>", "text/html"},
      {"/missing.js", "<html>entry</html>", "text/html"},
      {"/Index.html", "<html>entry</html>", "text/html"},
      {"/assets/index-Dl5yfIow.js", "console.log(1)", "text/javascript"},
      {"/assets/index-Dl5yfIow.js/", "console.log(1)", "text/javascript"},
      {"/assets//index-Dl5yfIow.js", "console.log(1)", "text/javascript"},
      {"/lighting-presets/golden%2Dhour.png", "PNG", "image/png"},
      {"/about", "<p>about</p>", "text/html"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/logo.svg", "<svg/>", "image/svg+xml"},
      {"/style.css", "a{}", "text/css"},
      {"/blueprint-figure.glb", "glTF", "application/octet-stream"},
      {"/broken.js", "<html>entry</html>", "text/html"},
      {"/%FF%FE", "<html>entry</html>", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = serve_packaged_page(*table_, c.path);
    // A missing path is not a 404: the interface gets its entry page with status 200.
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
  }
}

// By the key's ending as written; what the page does not hold is a byte stream.
TEST(PackagedContentType, ByTheEndingAsWritten) {
  // Endings are compared with their case, so .HTML is not .html, and a dot in a folder name is not
  // an ending.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/worker.mjs", "text/javascript"},          {"/a/data.json", "application/json"},
      {"/a/INDEX.HTML", "application/octet-stream"}, {"/a/shot.jpg", "application/octet-stream"},
      {"/a.b/file", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(packaged_content_type(key), type) << key;
}

TEST_F(PackagedPage, LogsEachMissAtDebug) {
  std::vector<std::string> lines;
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    // Other levels are left out so that the count below depends on debug lines only.
    if (level == log::Level::Debug) lines.emplace_back(line);
  });
  serve_packaged_page(*table_, "/settings");
  // One line for each step that missed, naming the key tried next; the final index.html is found
  // and adds none. This is an ASSERT because the lines are indexed right after it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("Asset `settings` not found; fallback to settings.html"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Asset `settings` not found; fallback to settings/index.html"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("Asset `settings` not found; fallback to index.html")) << lines[2];
}

TEST(PackagedInterface, EveryEntryDecompressesToTheBuiltFile) {
  const fs::path ui = fs::path(VELMORA_SOURCE_DIR) / "ui";
  auto table = packaged_asset_table();
  std::set<std::string> keys;
  for (const auto& entry : table->list()) {
    keys.insert(entry.key);
    auto bytes = table->get(entry.key);
    ASSERT_TRUE(bytes) << entry.key;
    // substr(1) drops the leading slash. With it, the key would be an absolute path, and joining
    // would discard the ui folder.
    EXPECT_EQ(*bytes, read_file_bytes(ui / std::string(entry.key).substr(1))) << entry.key;
  }
  // The loop above shows that each entry has a matching file; comparing the two sets also finds a
  // file on disk that the table lacks. generic_string gives forward slashes, as the keys have.
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(ui))
    if (e.is_regular_file()) files.insert("/" + fs::relative(e.path(), ui).generic_string());
  EXPECT_EQ(keys, files);
  EXPECT_TRUE(keys.contains("/index.html"));
}

TEST(PackagedInterface, EntryPageMeetsTheContract) {
  auto page = packaged_asset_table()->get("/index.html");
  ASSERT_TRUE(page);
  // Each text only has to occur somewhere; their order is not checked. The script tag stops after
  // /assets/ because the file name is read from the page below.
  const char* required[] = {
      "<!doctype html>",
      R"(<html lang="zh" class="dark">)",
      R"(<meta charset="UTF-8" />)",
      R"(<link rel="icon" type="image/png" href="/app-icon.png" />)",
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0" />)",
      "<title>Quillmoor / quillmoor</title>",
      "background: #0f0f0f",
      R"(<script type="module" crossorigin src="/assets/)",
      R"(<div id="root"></div>)",
      R"(http-equiv="Content-Security-Policy")",
      "default-src 'self'",
  };
  for (const char* text : required) EXPECT_NE(page->find(text), std::string::npos) << text;
  // The module entry script and the icon are in the table.
  auto script = page->find(R"(src="/assets/)");
  // Skipping the five characters of src=" leaves the key with its leading slash, up to the closing
  // quote: src="/assets/a.js" gives /assets/a.js.
  std::string key = page->substr(script + 5, page->find('"', script + 5) - script - 5);
  EXPECT_TRUE(packaged_asset_table()->get(key)) << key;
  auto icon = packaged_asset_table()->get("/app-icon.png");
  ASSERT_TRUE(icon);
  // PNG header: 512 by 512, 8-bit RGBA.
  ASSERT_GT(icon->size(), 26u);
  // Each char goes through uint8_t first, because a signed char of 0x80 or more would spread its
  // sign over the higher bytes. The bytes 00 00 02 00 give 2 << 8, which is 512.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t((*icon)[at])) << 24) |
           (std::uint32_t(std::uint8_t((*icon)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*icon)[at + 2])) << 8) |
           std::uint32_t(std::uint8_t((*icon)[at + 3]));
  };
  // The width starts at byte 16, after the 8-byte signature and the 4-byte length and 4-byte type
  // of the first chunk; the height follows at 20.
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
  EXPECT_EQ((*icon)[24], 8);
  // Colour type 6 is the one with red, green, blue and alpha.
  EXPECT_EQ((*icon)[25], 6);
}

}  // namespace
}  // namespace velmora
