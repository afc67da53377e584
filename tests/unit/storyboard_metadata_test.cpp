// Storyboard metadata in PNG text chunks: the written file's chunk order, the round trip, the
// search order of the chunk types, checksums, the inflate cap and the source extension rule.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include "commands/image/storyboard_metadata.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_text.hpp"
#include "image_codec/png_writer.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/named_file.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  codec::append_png_chunk(out, type, data);
  return out;
}

std::string deflated(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
  out.resize(size);
  return out;
}

const std::string kKey = "CorvessaMetadata";
std::string text_chunk(std::string_view text, std::string_view key = kKey) {
  return chunk("tEXt", std::string(key) + '\0' + std::string(text));
}
std::string itxt_chunk(std::string_view text, std::string_view key = kKey) {
  return chunk("iTXt", codec::itxt_chunk_data(key, text));
}
std::string ztxt_chunk(std::string_view text) {
  return chunk("zTXt", kKey + std::string("\0\0", 2) + deflated(text));
}

// A small PNG with `before` inserted ahead of its first IDAT and `after` ahead of IEND.
std::string png_with(const std::string& before, const std::string& after = "") {
  std::string png = test::make_png(3, 2, 6, 8);
  png.insert(png.size() - 12, after);
  png.insert(png.find("IDAT") - 4, before);
  return png;
}

std::string json_of(std::uint32_t rows, const char* note) {
  return fmt::format(R"({{"gridRows":{},"gridCols":1,"frameNotes":["{}"]}})", rows, note);
}

std::string read(const fs::path& path) {
  return read_named_file(path, 1u << 30).value_or("");
}

TEST(StoryboardMetadata, ChunkSearchOrderAndFailures) {
  const std::string bomb(kMaxMetadataTextBytes + 1, ' ');
  struct Case {
    const char* name;
    std::string png;
    std::optional<std::uint32_t> rows;  // the rows read back; nothing for null
    const char* error_prefix = nullptr;
  } cases[] = {
      {"uncompressed iTXt", png_with(itxt_chunk(json_of(2, "a"))), 2},
      {"tEXt wins over an earlier iTXt",
       png_with(itxt_chunk(json_of(2, "i")) + text_chunk(json_of(5, "t"))), 5},
      {"iTXt wins over zTXt", png_with(ztxt_chunk(json_of(7, "z")) + itxt_chunk(json_of(3, "i"))),
       3},
      {"zTXt", png_with(ztxt_chunk(json_of(7, "z"))), 7},
      {"keyword in another case", png_with(text_chunk(json_of(1, "x"), "corvessametadata")), {}},
      {"chunk after the image data", png_with("", text_chunk(json_of(1, "x"))), {}},
      {"no text chunk", png_with(""), {}},
      {"extra member", png_with(text_chunk(R"({"gridRows":1,"gridCols":0,"frameNotes":[],"x":1})")),
       1},
      {"bad CRC before IDAT",
       [] {
         std::string c = text_chunk("{}");
         c.back() ^= 1;
         return png_with(c);
       }(),
       {},
       "Failed to decode PNG metadata: "},
      // The chunks after the one that decides are still checked.
      {"bad CRC after the metadata chunk",
       [] {
         std::string c = text_chunk("{}", "Comment");
         c.back() ^= 1;
         return png_with(text_chunk(json_of(1, "x")) + c);
       }(),
       {},
       "Failed to decode PNG metadata: "},
      {"the first of two tEXt chunks",
       png_with(text_chunk(json_of(4, "a")) + text_chunk(json_of(6, "b"))), 4},
      {"not a PNG", test::make_jpeg(4, 4), {}, "Failed to decode PNG metadata: "},
      {"zTXt past the cap",
       png_with(ztxt_chunk(bomb)),
       {},
       "Failed to decode zTXt metadata text: "},
      {"compressed iTXt past the cap",
       png_with(chunk("iTXt", kKey + std::string("\0\1\0\0\0", 5) + deflated(bomb))),
       {},
       "Failed to decode iTXt metadata text: "},
      {"broken zTXt stream",
       png_with(chunk("zTXt", kKey + std::string("\0\0xyz", 5))),
       {},
       "Failed to decode zTXt metadata text: "},
      {"invalid JSON first, valid later",
       png_with(text_chunk("{not json") + itxt_chunk(json_of(1, "ok"))),
       {},
       "Invalid storyboard metadata JSON: "},
      {"missing frameNotes",
       png_with(text_chunk(R"({"gridRows":1,"gridCols":1})")),
       {},
       "Invalid storyboard metadata JSON: missing field `frameNotes`"},
      {"negative rows",
       png_with(text_chunk(R"({"gridRows":-1,"gridCols":1,"frameNotes":[]})")),
       {},
       "Invalid storyboard metadata JSON: "},
      {"rows written as 2.0",
       png_with(text_chunk(R"({"gridRows":2.0,"gridCols":1,"frameNotes":[]})")),
       {},
       "Invalid storyboard metadata JSON: "},
      {"a member twice",
       png_with(text_chunk(R"({"gridRows":1,"gridRows":2,"gridCols":1,"frameNotes":[]})")),
       {},
       "Invalid storyboard metadata JSON: duplicate field `gridRows`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_png_metadata(c.png);
    if (c.error_prefix) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->has_value(), c.rows.has_value());
    if (c.rows) {
      EXPECT_EQ((*result)->grid_rows, *c.rows);
    }
  }
  // tEXt and zTXt hold Latin-1, read back as UTF-8.
  auto latin = read_png_metadata(png_with(text_chunk(json_of(1, "caf\xe9"))));
  ASSERT_TRUE(latin && *latin);
  EXPECT_EQ((*latin)->frame_notes[0], "caf\xc3\xa9");
}

class StoryboardMetadataCommands : public ::testing::Test {
 protected:
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = app_->root() / name;
    test::write_bytes(path, bytes);
    return path;
  }
  test::Reply read_meta(const fs::path& path) {
    return app_->call("read_storyboard_image_metadata", {{"source", path.string()}});
  }
};

TEST_F(StoryboardMetadataCommands, EmbedIntoAJpegAndReadBack) {
  const std::string jpeg = test::make_jpeg(16, 8);
  const fs::path source = file("frame.jpg", jpeg);
  const Json metadata =
      Json::parse(R"({"gridRows":2,"gridCols":3,"frameNotes":["镜头1","a\"b\nc"]})");
  auto first = app_->call("embed_storyboard_image_metadata",
                          {{"source", " " + source.string()}, {"metadata", metadata}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  const std::string path = first.value;
  EXPECT_TRUE(path.ends_with(".png")) << path;
  const std::string stored = read(path);

  // pngcheck lists exactly IHDR, iTXt, IDAT..., IEND.
  std::string command = "pngcheck -v '" + path + "' 2>&1";
  std::string listing;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) listing += line;
    EXPECT_EQ(pclose(pipe), 0) << listing;
  }
  std::vector<std::string> types;
  for (std::size_t at = listing.find("chunk "); at != std::string::npos;
       at = listing.find("chunk ", at + 1))
    types.push_back(listing.substr(at + 6, 4));
  ASSERT_GE(types.size(), 4u) << listing;
  EXPECT_EQ(types[0], "IHDR");
  EXPECT_EQ(types[1], "iTXt");
  EXPECT_EQ(types.back(), "IEND");
  for (std::size_t i = 2; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
  // The chunk's text is the compact JSON, UTF-8 unescaped.
  EXPECT_NE(stored.find(R"({"gridRows":2,"gridCols":3,"frameNotes":["镜头1","a\"b\nc"]})"),
            std::string::npos);

  // Pixels are the source's, as RGBA.
  auto written = codec::decode_image(codec::as_bytes(stored));
  auto original = codec::decode_image(codec::as_bytes(jpeg));
  ASSERT_TRUE(written && original);
  EXPECT_EQ(written->layout, codec::PixelLayout::Rgba8);
  EXPECT_EQ(written->pixels, codec::to_rgba8(*original).pixels);

  auto back = read_meta(path);
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_EQ(back.value, metadata);
  EXPECT_EQ(back.value.dump(), metadata.dump());  // member order too

  // Embedding again, and embedding into the embedded file, give the same path and bytes.
  auto second = app_->call("embed_storyboard_image_metadata",
                           {{"source", source.string()}, {"metadata", metadata}});
  EXPECT_EQ(second.value, first.value);
  auto re_embed =
      app_->call("embed_storyboard_image_metadata", {{"source", path}, {"metadata", metadata}});
  EXPECT_EQ(re_embed.value, first.value);
  EXPECT_EQ(read(path), stored);

  // Empty notes and zero rows are kept; the array form is accepted.
  auto zeros = app_->call("embed_storyboard_image_metadata",
                          {{"source", source.string()}, {"metadata", Json::parse("[0,0,[]]")}});
  ASSERT_TRUE(zeros.ok) << zeros.value.dump();
  EXPECT_EQ(read_meta(zeros.value.get<std::string>()).value,
            Json::parse(R"({"gridRows":0,"gridCols":0,"frameNotes":[]})"));
}

TEST_F(StoryboardMetadataCommands, SourcesArgumentsAndForeignFiles) {
  const std::string with_meta = png_with(itxt_chunk(json_of(4, "n")));
  EXPECT_EQ(read_meta(file("named.jpg", with_meta)).value, nullptr);
  auto jpeg_as_png = read_meta(file("photo.png", test::make_jpeg(4, 4)));
  ASSERT_FALSE(jpeg_as_png.ok);
  EXPECT_TRUE(jpeg_as_png.value.get<std::string>().starts_with("Failed to decode PNG metadata: "));
  EXPECT_EQ(read_meta(file("plain.png", test::make_png(2, 2, 2, 8))).value, nullptr);

  // Files compressed by another tool (the generator script beside them).
  const fs::path fixtures = fs::path(VELMORA_TEST_FIXTURES) / "images";
  EXPECT_EQ(read_meta(fixtures / "metadata_ztxt.png").value,
            Json::parse(R"({"gridRows":1,"gridCols":2,"frameNotes":["café","x"]})"));
  EXPECT_EQ(read_meta(fixtures / "metadata_itxt_compressed.png").value,
            Json::parse(R"({"gridRows":3,"gridCols":1,"frameNotes":["镜头","b","c"]})"));

  for (const char* command :
       {"read_storyboard_image_metadata", "embed_storyboard_image_metadata"}) {
    auto empty = app_->call(command, {{"source", "  "}, {"metadata", Json::parse("[1,1,[]]")}});
    EXPECT_EQ(empty.value, "Image source is empty") << command;
  }
  auto html = app_->call("embed_storyboard_image_metadata",
                         {{"source", file("page.png", "<html></html>").string()},
                          {"metadata", Json::parse("[1,1,[]]")}});
  EXPECT_TRUE(
      html.value.get<std::string>().starts_with("Failed to decode image for metadata embedding: "))
      << html.value;
  const std::string png = file("ok.png", test::make_png(2, 2, 2, 8)).string();
  struct Refusal {
    Json metadata;
    const char* part;
  } refusals[] = {
      {"text", "struct StoryboardImageMetadata"},
      {Json::parse("[1,1]"), "invalid length 2"},
      {Json::parse(R"({"gridCols":1,"frameNotes":[]})"), "missing field `gridRows`"},
      {Json::parse(R"({"gridRows":1,"gridCols":1,"frameNotes":[1]})"), "invalid type"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.metadata.dump());
    auto reply =
        app_->call("embed_storyboard_image_metadata", {{"source", png}, {"metadata", r.metadata}});
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.value.get<std::string>().find(r.part), std::string::npos) << reply.value;
  }
}

}  // namespace
}  // namespace velmora::media
