// Finding image references in project JSON, pool references and the comparison key.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "commands/project_state/image_refs.hpp"
#include "util/json.hpp"
#include "util/path_limit.hpp"

namespace velmora::project_state {
namespace {

std::set<std::string> refs_of_nodes(const char* nodes_json, const ImagePool& pool = {}) {
  ImageRefSet refs;
  collect_project_image_refs(Json::parse(nodes_json), pool, refs);
  return {refs.begin(), refs.end()};
}

TEST(ImageRefs, ImageKeys) {
  for (const char* key : {"imageUrl", "previewImageUrl", "sourceImageUrl", "refImageUrl",
                          "maskImage", "image", "thumbnailUrl", "snapshotUrl", "coverUrl",
                          "backgroundPanoramaUrl", "panoramaImageUrl", "IMAGEURL", "coverImage"})
    EXPECT_TRUE(is_image_ref_key(key)) << key;
  for (const char* key : {"url", "videoUrl", "imageUrls", "images", "referenceImages", "snapshot",
                          "snapshotHistory", "frames", ""})
    EXPECT_FALSE(is_image_ref_key(key)) << key;
}

TEST(ImageRefs, PoolReferences) {
  const ImagePool pool{"a.png", "b.png", "c.png"};
  struct Case {
    std::string text;
    std::optional<std::string> ref;
  };
  const Case cases[] = {
      {"__img_ref__:2", "c.png"},
      {"__img_ref__:+2", "c.png"},
      {"__img_ref__:002", "c.png"},
      {"__img_ref__:-2", std::nullopt},
      {"__img_ref__:", std::nullopt},
      {"__img_ref__:+", std::nullopt},
      {"__img_ref__:3", std::nullopt},
      {"__img_ref__:2 ", std::nullopt},
      {"__img_ref__:99999999999999999999", std::nullopt},
      {" __img_ref__:2", " __img_ref__:2"},  // not a pool reference: kept as written
      {"  ", std::nullopt},
      {"", std::nullopt},
      {" x.png ", " x.png "},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_image_pool_ref(c.text, pool), c.ref) << c.text;
  EXPECT_EQ(resolve_image_pool_ref("__img_ref__:0", ImagePool{""}), std::optional<std::string>(""));
}

TEST(ImageRefs, ReadImagePoolKeepsOnlyStrings) {
  EXPECT_EQ(read_image_pool(R"({"imagePool":["a",1,"b",null]})"), (ImagePool{"a", "b"}));
  EXPECT_TRUE(read_image_pool("not json").empty());
  EXPECT_TRUE(read_image_pool(R"({"imagePool":"a"})").empty());
}

TEST(ImageRefs, WalkOfNodeData) {
  struct Case {
    const char* nodes;
    std::set<std::string> refs;
  };
  const Case cases[] = {
      {R"([{"data":{"imageUrl":"__img_ref__:2"}}])", {"c.png"}},
      {R"([{"data":{"imageUrl":"  "}}, {"data":{"imageUrl":5}}])", {}},
      {R"([{"data":{"imageUrls":["/a.png","/b.png"]}}])", {}},
      {R"([{"data":{"gallery":{"coverImage":{"src":"/g.png","n":1}}}}])", {"/g.png"}},
      {R"([{"data":{"referenceImages":[{"url":"/r.png"},"/plain.png"]}}])", {"/r.png"}},
      {R"([{"data":{"snapshotHistory":["/s.png",{"url":"/o.png"}]}}])", {"/s.png"}},
      {R"([{"imageUrl":"/top.png","data":"x"}])", {}},
      {R"([{"data":{"items":[{"refImageUrl":"/i.png"},"/j.png"]}}])", {"/i.png"}},
      {R"([{"data":{"frames":[{"imageUrl":"/f.png","note":"/n.png"}]}}])", {"/f.png"}},
      {R"([{"data":{"directorStudioProjects":[{"coverUrl":"/c.png","snapshot":{
          "snapshotHistory":["/h.png"],"referenceImages":[{"url":"/d.png"}],
          "items":[{"refImageUrl":"/e.png"}]}}]}}])",
       {"/c.png", "/h.png", "/d.png", "/e.png"}},
      {R"([{"data":{"a":{"b":[{"maskImage":"/m.png"}]},"title":"/t.png"}}])", {"/m.png"}},
      {R"([{"data":{"imageUrl":"/x.png"}},{"data":{"imageUrl":"/X.png"}},
          {"data":{"imageUrl":"\\x.png"}},{"data":{"thumbnailUrl":"/x.png"}}])",
       {"/x.png", "/X.png", "\\x.png"}},
  };
  const ImagePool pool{"a.png", "b.png", "c.png"};
  for (const auto& c : cases) EXPECT_EQ(refs_of_nodes(c.nodes, pool), c.refs) << c.nodes;
}

TEST(ImageRefs, DeepNestingDoesNotExhaustTheStack) {
  std::string deep(200'000, '[');
  deep += "\"/deep.png\"" + std::string(200'000, ']');
  std::string nodes = R"([{"data":{"image":)" + deep + "}}]";
  EXPECT_EQ(refs_of_nodes(nodes.c_str()), std::set<std::string>{"/deep.png"});
}

TEST(ImageRefs, SaveIndexPoolAndHistory) {
  // The pool comes from the history when the record carries none.
  auto from_history = *index_project_images(R"([{"data":{"imageUrl":"__img_ref__:0"}}])",
                                            R"({"imagePool":["x.png"]})", std::nullopt);
  EXPECT_EQ(from_history.stored_pool_text, R"(["x.png"])");
  EXPECT_EQ(from_history.refs, (ImageRefSet{"x.png"}));

  EXPECT_EQ(index_project_images("[]", "{}", std::nullopt)->stored_pool_text, "[]");

  // Pool texts that hold escapes resolve as decoded, and are written as the writer escapes them.
  auto escaped =
      *index_project_images(R"([{"data":{"imageUrl":"__img_ref__:1"}}])",
                            R"({"imagePool":["\u0061.png","q\"\/\u00e9\n.png"]})", std::nullopt);
  EXPECT_EQ(escaped.stored_pool_text, R"(["a.png","q\"/é\n.png"])");
  EXPECT_EQ(escaped.refs, (ImageRefSet{"q\"/é\n.png"}));

  // An empty stored pool still resolves through the history's pool. A record's own pool text is
  // written as it is, not made again.
  auto empty_pool = *index_project_images(R"([{"data":{"imageUrl":"__img_ref__:0"}}])",
                                          R"({"imagePool":["h.png"]})", "[]");
  EXPECT_EQ(empty_pool.stored_pool_text, "");
  EXPECT_EQ(empty_pool.refs, (ImageRefSet{"h.png"}));

  // The record's own pool wins; history snapshots of past and future are walked; broken node
  // JSON adds nothing and is no error.
  auto snapshots = *index_project_images("{broken", R"({"imagePool":["h.png"],
        "past":[{"nodes":[{"data":{"imageUrl":"__img_ref__:0"}}]}, {"nodes":"x"}],
        "future":[{"nodes":[{"data":{"imageUrl":"/f.png"}}]}]})",
                                         R"(["p.png"])");
  EXPECT_EQ(snapshots.stored_pool_text, "");
  EXPECT_EQ(snapshots.refs, (ImageRefSet{"p.png", "/f.png"}));

  // One text repeated over the canvas and ten snapshots is one reference.
  std::string history = R"({"past":[)";
  for (int i = 0; i < 10; ++i)
    history += std::string(i ? "," : "") + R"({"nodes":[{"data":{"imageUrl":"/same.png"}}]})";
  history += "]}";
  EXPECT_EQ(index_project_images(R"([{"data":{"imageUrl":"/same.png"}}])", history, std::nullopt)
                ->refs.size(),
            1u);
}

// A long history of dense node snapshots takes several times its text in memory, more than the
// budget of a text from outside; it is still read, so the images that only the history names keep
// their references (and their files).
TEST(ImageRefs, ALongHistoryOfDenseSnapshotsIsRead) {
  const std::string node =
      R"({"id":"n","type":"image","position":{"x":1,"y":2},"data":{"imageUrl":"/kept.png"}})";
  std::string snapshot = R"({"nodes":[)";
  for (int i = 0; i < 1'000; ++i) snapshot += (i ? "," : "") + node;
  snapshot += "]}";
  std::string history = R"({"past":[)";
  while (history.size() < (std::size_t{40} << 20)) history += snapshot + ",";
  history += R"({"nodes":[{"data":{"imageUrl":"/only-in-history.png"}}]}]})";
  ASSERT_FALSE(parse_json(history)) << "the default budget no longer refuses this history";
  EXPECT_EQ(index_project_images("[]", history, std::nullopt)->refs,
            (ImageRefSet{"/kept.png", "/only-in-history.png"}));
}

TEST(ImageRefs, DecodeLocalPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"file://file:///C:/a.png", "file:///C:/a.png"},
      {"C:/100%25.png", "C:/100%.png"},
      {"file:///C:/Data/My%20Pictures/X.PNG", "C:/Data/My Pictures/X.PNG"},
      {"  file:///home/u/a%20b.png\n", "/home/u/a b.png"},
      {"/home/u/50%.png", "/home/u/50%.png"},
      {"/home/u/%zz.png", "/home/u/%zz.png"},
      {"/home/u/%ff.png", "/home/u/%ff.png"},  // decoding would not be UTF-8
      {"/home/%E6%97%A5.png", "/home/\xE6\x97\xA5.png"},
      {"/C:", "C:"},
      {"/C", "/C"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_local_path(in), out) << in;
}

TEST(ImageRefs, NormalizeImageRefKey) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///C:/Data/My%20Pictures/X.PNG", "c:/data/my pictures/x.png"},
      {"C:\\Data\\My Pictures\\x.png", "c:/data/my pictures/x.png"},
      {"/Home/U/Ä.PNG", "/home/u/Ä.png"},
      {"HTTP://Example.com/A.png", "http://example.com/a.png"},
      {"https://example.com/a.png", std::nullopt},
      {"http://example.com/a.png", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"blob:abc", std::nullopt},
      {"asset://localhost/x", std::nullopt},
      {"app://localhost/x.png", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(normalize_image_ref_key(in), key) << in;
}

}  // namespace
}  // namespace velmora::project_state

namespace velmora::project_state {
namespace {

// The save reads the node list and the history as streams of events; each must give exactly what
// the walk of the parsed tree gives, including where the tree keeps only the later of two values
// given the same name, and nothing for a text that does not parse; the tree is built to any depth,
// as the texts are read. Each node list is read as nodesJson and as the one snapshot of a history
// (`in_history`: unless its byte order mark only fits the former).
TEST(ImageRefs, SaveFindsWhatTheTreeWalkFinds) {
  auto nest = [](const char* head, int levels, const char* tail) {
    return std::string(head) + std::string(levels, '[') + std::string(levels, ']') + tail;
  };
  // A text nlohmann refuses after a node with a reference: a walk that took it would find one.
  auto refused = [](const char* tail) {
    return std::string(R"([{"data":{"imageUrl":"/x.png"}},)") + tail;
  };
  struct Case {
    std::string nodes;
    std::set<std::string> refs;
    bool in_history = true;
  } cases[] = {
      {R"([{"id":"n","data":{"imageUrl":"/a.png","prompt":"/not.png","ImageURL":"/b.png"}}])",
       {"/a.png", "/b.png"}},
      {R"([{"data":{"referenceImages":[{"url":"/r.png","name":"/no.png"},"/no2.png"],
                    "snapshotHistory":["/h.png",{"x":"/no3.png"}],
                    "directorStudioProjects":[{"coverUrl":"/c.png","title":"/no4.png",
                      "snapshot":{"snapshotHistory":["/sh.png"],"referenceImages":[{"url":"/sr.png"}],
                                  "items":[{"refImageUrl":"/i.png"}]}}]}}])",
       {"/r.png", "/h.png", "/c.png", "/sh.png", "/sr.png", "/i.png"}},
      // Named lists of the wrong shape, and a snapshot that is not a project's, add nothing.
      {R"([{"data":{"referenceImages":{"url":"/x.png"},"snapshotHistory":"/y.png",
                    "snapshot":{"snapshotHistory":["/z.png"]},
                    "directorStudioProjects":[{"snapshot":[{"snapshotHistory":["/w.png"]}]}]}}])",
       {}},
      {R"([{"data":{"image":[1,true,null,{"deep":["/n.png"]}],"thumbnailUrl":"  "}}])", {"/n.png"}},
      {R"([{"data":{"imageUrl":"__img_ref__:0","previewImageUrl":"__img_ref__:9"}}])", {"p.png"}},
      {R"([{"data":[{"imageUrl":"/x.png"}]}, [{"data":{"imageUrl":"/y.png"}}], "s"])", {}},
      {R"({"data":{"imageUrl":"/x.png"}})", {}},
      {R"([{"data":{"imageUrl":"/old.png"},"data":{"imageUrl":"/new.png"}}])", {"/new.png"}},
      {R"([{"data":{"image":{"a":"/old.png","a":"/new.png"}}}])", {"/new.png"}},
      // A name repeated where no reference is looked for changes nothing.
      {R"([{"position":{"x":1,"x":2},"data":{"imageUrl":"/x.png"}}])", {"/x.png"}},
      // Escapes in names and texts, and texts that a reference does not lie in.
      {R"([{"data":{"image\u0055rl":"\/e\u0301.png","prompt":"a \"q\" \\ \n"}}])",
       {"/e\xCC\x81.png"}},
      {"[{\"data\":{\"imageUrl\":\"/\xE6\x97\xA5.png\",\"note\":\"\xF0\x9F\x98\x80\"}}] \n",
       {"/\xE6\x97\xA5.png"}},
      {"\xEF\xBB\xBF"
       R"([{"data":{"imageUrl":"/bom.png"}}])",
       {"/bom.png"},
       false},
      {refused("1.5e3, -0, 0.25, 12345678901234567890123]"), {"/x.png"}},
      {R"([{"data":{"imageUrl":"/x.png"}})", {}},
      {refused("tru]"), {}},
      {refused("nul]"), {}},
      {refused("nulls]"), {}},
      {refused("01]"), {}},
      {refused("1.]"), {}},
      {refused("1e999]"), {}},
      {refused("\"\\x\"]"), {}},
      {refused("\"\\uDC00\"]"), {}},
      {refused("\"\\uD800\"]"), {}},
      {refused("\"a\tb\"]"), {}},
      {refused("\"\xFF\"]"), {}},
      {refused("{\"a\" 1}]"), {}},
      {refused("2 3]"), {}},
      {refused("]"), {}},
      {refused("2] x"), {}},
      {refused("2] []"), {}},
      // The root array, a node and its data are three levels: 125 more reach the depth that values
      // are built to, and a text nests deeper.
      {nest(R"([{"data":{"imageUrl":"/x.png","deep":)", 125, "}}]"), {"/x.png"}},
      {nest(R"([{"data":{"imageUrl":"/x.png","deep":)", 126, "}}]"), {"/x.png"}},
      // Names repeated at every level the walk looks in: the later value counts.
      {R"([{"data":{"imageUrl":"/a.png","imageUrl":"/a2.png","x":{"image":"/b.png"},"x":1},
            "data":{"imageUrl":"/c.png","y":{"maskImage":["/d.png","/d.png"],"maskImage":[]},
                    "referenceImages":[{"url":"/e.png","url":"/f.png"}],"z":"/g.png","z":2}}])",
       {"/c.png", "/f.png"}},
      {R"([{"data":{"snapshotHistory":["/a.png"],"image":"/b.png","snapshotHistory":"/c.png"}}])",
       {"/b.png"}},
  };
  const ImagePool pool{"p.png"};
  for (const auto& c : cases) {
    ImageRefSet tree;
    if (auto parsed = parse_json_text(c.nodes, {.max_depth = 1 << 20}))
      collect_project_image_refs(*parsed, pool, tree);
    EXPECT_EQ(std::set<std::string>(tree.begin(), tree.end()), c.refs) << c.nodes;
    EXPECT_EQ(index_project_images(c.nodes, "{}", R"(["p.png"])").value().refs, tree) << c.nodes;
    if (c.in_history) {
      const std::string history = R"({"future":[],"past":[{"nodes":)" + c.nodes + "}]}";
      EXPECT_EQ(index_project_images("[]", history, R"(["p.png"])").value().refs, tree) << history;
    }
  }
}

// A text longer than any path the system takes names no file: it is no reference wherever it
// stands (and a save never writes or compares it again), while the pool text that holds it is
// stored whole. Length alone decides, before any decoding, so a text that might decode or trim
// to a path is kept.
TEST(ImageRefs, TextsTooLongToNameAFileAreNoReferences) {
  const std::size_t bound = 3 * (kMaxPathBytes + 2);  // the shortest certainly over-long text
  auto path_of = [](std::size_t size) { return "/" + std::string(size - 1, 'a'); };
  struct Case {
    std::string text;
    bool recorded;
  };
  const Case cases[] = {
      {path_of(bound - 1), true},
      {path_of(bound), false},
      {"file://" + path_of(bound - 1), true},
      {"file://" + path_of(bound), false},
      {std::string(bound, ' ') + "/x.png" + std::string(bound, '\t'), true},
      {"data:image/png;base64," + std::string(1 << 20, 'A'), false},
  };
  // What a set holds, in few words: the texts are too long to print.
  auto held = [](const ImageRefSet& refs, const std::string& text) -> std::string {
    if (refs.empty()) return "nothing";
    return refs == ImageRefSet{text} ? "the text" : std::to_string(refs.size()) + " other texts";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30) + "... of " + std::to_string(c.text.size()) + " bytes");
    const std::string quoted = dump_json(Json(c.text));
    const std::string want = c.recorded ? "the text" : "nothing";
    const std::string nodes = R"([{"data":{"imageUrl":)" + quoted + "}}]";
    const std::string by_pool = R"([{"data":{"imageUrl":"__img_ref__:0"}}])";
    ImageRefSet tree;
    collect_project_image_refs(Json::parse(nodes), {}, tree);
    EXPECT_EQ(held(tree, c.text), want);
    EXPECT_EQ(held(index_project_images(nodes, "{}", std::nullopt).value().refs, c.text), want);
    const std::string snapshot = R"({"past":[{"nodes":)" + nodes + "}]}";
    EXPECT_EQ(held(index_project_images("[]", snapshot, std::nullopt).value().refs, c.text), want);
    // A pool text, named by a pool reference: the stored pool keeps it as it was.
    const std::string pool = "[" + quoted + "]";
    auto pooled = index_project_images(by_pool, R"({"imagePool":)" + pool + "}", std::nullopt);
    EXPECT_EQ(held(pooled.value().refs, c.text), want);
    EXPECT_TRUE(pooled.value().stored_pool_text == pool);
    EXPECT_EQ(held(index_project_images(by_pool, "{}", pool).value().refs, c.text), want);
  }
  // A pool reference is judged by the text it resolves to, not by its own length.
  const std::string padded = "__img_ref__:" + std::string(bound, '0');
  EXPECT_EQ(resolve_image_pool_ref(padded, ImagePool{"p.png"}), "p.png");
  EXPECT_EQ(
      index_project_images(R"([{"data":{"imageUrl":")" + padded + R"("}}])", "{}", R"(["p.png"])")
          .value()
          .refs,
      ImageRefSet{"p.png"});
}

// The history's own names follow the same rule: the later "past", "nodes" and "imagePool" count.
TEST(ImageRefs, TheLaterOfRepeatedHistoryMembersCounts) {
  const std::string snapshot = R"({"nodes":[{"data":{"imageUrl":"/old.png"}}],
                                   "nodes":[{"data":{"imageUrl":"__img_ref__:0"}}]})";
  auto index = index_project_images("[]",
                                    R"({"past":[{"nodes":[{"data":{"imageUrl":"/gone.png"}}]}],
        "imagePool":["first.png"], "past":[)" +
                                        snapshot + R"(], "imagePool":["second.png"]})",
                                    std::nullopt);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->stored_pool_text, R"(["second.png"])");
  EXPECT_EQ(index->refs, (ImageRefSet{"second.png"}));

  index = index_project_images("[]", R"({"imagePool":["a.png"],"imagePool":7})", std::nullopt);
  EXPECT_EQ(index.value().stored_pool_text, "[]");
}

// The texts found and the pool are held within a memory limit; past it the index fails, rather
// than give a save fewer references than its texts hold.
TEST(ImageRefs, ValuesPastTheirMemoryLimitFailTheIndex) {
  std::string pool = "[";
  for (int i = 0; i < 2'000; ++i) pool += (i ? ",\"" : "\"") + std::to_string(i) + ".png\"";
  pool += "]";
  const std::string nodes = R"([{"data":{"image":)" + pool + "}}]";
  const std::string history = R"({"imagePool":)" + pool + "}";
  const std::string error = "values larger than 65536 bytes in memory";
  EXPECT_EQ(index_project_images(nodes, "{}", std::nullopt, 65'536).error(), error);
  EXPECT_EQ(index_project_images("[]", history, std::nullopt, 65'536).error(), error);
  EXPECT_EQ(index_project_images("[]", "{}", pool, 65'536).error(), error);
  EXPECT_EQ(index_project_images(nodes, "{}", std::nullopt, 1 << 20).value().refs.size(), 2'000u);
  EXPECT_EQ(index_project_images("[]", history, std::nullopt, 1 << 20).value().stored_pool_text,
            pool);
}

// Nests of `depth` arrays and of `depth` objects (each a member "x" of the next) around a value.
std::string arrays(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}
std::string objects(int depth, const std::string& inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"x":)";
  return text + inner + std::string(depth, '}');
}

// A save reads a text whatever its depth, as it stores it whatever its depth: a nest past the
// depth that values are built to, beside a reference or around it, hides no reference (the image
// would otherwise be deleted as if no project named it).
TEST(ImageRefs, TheIndexReadsTextsOfAnyDepth) {
  struct Case {
    const char* what;
    std::string (*nodes)(int);
    std::string (*history)(int);
    std::optional<std::string> (*pool)(int);
    ImageRefSet refs;
  };
  const auto none = [](int) -> std::optional<std::string> { return std::nullopt; };
  const auto empty = [](int) { return std::string("{}"); };
  const auto no_nodes = [](int) { return std::string("[]"); };
  const Case cases[] = {
      {"arrays beside the reference in data",
       [](int d) {
         return R"([{"data":{"extra":)" + arrays(d, "0") + R"(,"imageUrl":"/a.png"}}])";
       },
       empty,
       none,
       {"/a.png"}},
      {"objects beside the node's data",
       [](int d) {
         return R"([{"extra":)" + objects(d, "0") + R"(,"data":{"imageUrl":"/a.png"}}])";
       },
       empty,
       none,
       {"/a.png"}},
      {"arrays around a text under an image key",
       [](int d) { return R"([{"data":{"image":)" + arrays(d, R"("/b.png")") + "}}]"; },
       empty,
       none,
       {"/b.png"}},
      {"objects around an image member",
       [](int d) { return R"([{"data":)" + objects(d, R"({"imageUrl":"/c.png"})") + "}]"; },
       empty,
       none,
       {"/c.png"}},
      {"the later of a name given twice, deep under an image key",
       [](int d) {
         return R"([{"data":{"image":)" + objects(d, R"({"k":"/old.png","k":"/d.png"})") + "}}]";
       },
       empty,
       none,
       {"/d.png"}},
      {"the node list itself deep in arrays",
       [](int d) { return arrays(d, R"({"data":{"imageUrl":"/n.png"}})"); },
       empty,
       none,
       {}},
      {"arrays beside a snapshot's reference",
       no_nodes,
       [](int d) {
         return R"({"past":[{"nodes":[{"data":{"imageUrl":"/e.png","extra":)" + arrays(d, "0") +
                "}}]}]}";
       },
       none,
       {"/e.png"}},
      {"objects before the history's pool",
       no_nodes,
       [](int d) {
         return R"({"x":)" + objects(d, "0") +
                R"(,"imagePool":["/p.png"],"future":[{"nodes":[{"data":{"imageUrl":"__img_ref__:0"}}]}]})";
       },
       none,
       {"/p.png"}},
      {"objects around a snapshot's image member",
       no_nodes,
       [](int d) {
         return R"({"past":[{"nodes":[{"data":)" + objects(d, R"({"imageUrl":"/f.png"})") + "}]}]}";
       },
       none,
       {"/f.png"}},
      {"arrays in the stored pool",
       [](int) { return std::string(R"([{"data":{"imageUrl":"__img_ref__:0"}}])"); },
       empty,
       [](int d) -> std::optional<std::string> { return R"(["/s.png",)" + arrays(d, "0") + "]"; },
       {"/s.png"}},
      {"a nest that does not close gives nothing",
       [](int d) {
         return R"([{"data":{"imageUrl":"/g.png","extra":)" + std::string(d, '[') + "}}]";
       },
       empty,
       none,
       {}},
  };
  for (int depth : {127, 128, 129, 130, 20'000}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at depth " + std::to_string(depth));
      auto index = index_project_images(c.nodes(depth), c.history(depth), c.pool(depth));
      ASSERT_TRUE(index) << index.error();
      EXPECT_EQ(index->refs, c.refs);
    }
  }
  EXPECT_EQ(read_image_pool(R"({"imagePool":["/q.png"],"x":)" + arrays(500, "0") + "}"),
            ImagePool{"/q.png"});
}

// The open containers where references may stand take the walk's memory: past its limit the
// index fails as for too many values, never with fewer references. A nest of arrays, or one where
// no reference can stand, costs nothing however deep.
TEST(ImageRefs, DeepNestsAreHeldInTheMemoryLimit) {
  const std::size_t limit = 1 << 20;
  const std::string error = "values larger than 1048576 bytes in memory";
  const std::string deep_objects =
      R"([{"data":)" + objects(100'000, R"({"imageUrl":"/o.png"})") + "}]";
  EXPECT_EQ(index_project_images(deep_objects, "{}", std::nullopt, limit).error(), error);
  EXPECT_EQ(index_project_images("[]", R"({"past":[{"nodes":)" + deep_objects + "}]}", std::nullopt,
                                 limit)
                .error(),
            error);
  EXPECT_EQ(index_project_images(deep_objects, "{}", std::nullopt, 64 << 20).value().refs,
            ImageRefSet{"/o.png"});
  const std::string deep_arrays = R"([{"data":{"image":)" + arrays(1'000'000, R"("/r.png")") +
                                  R"(},"extra":)" + objects(1'000'000, "0") + "}]";
  EXPECT_EQ(index_project_images(deep_arrays, "{}", std::nullopt, limit).value().refs,
            ImageRefSet{"/r.png"});
}

}  // namespace
}  // namespace velmora::project_state
