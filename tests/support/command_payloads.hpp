#pragma once
// Arguments of commands that tests build again and again, in their plainest form; a test changes
// the members its case is about.
#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace velmora::test {

// A stored project: no nodes, no edges, the default viewport and an empty history.
inline Json empty_project_record(const std::string& id) {
  return {{"id", id},
          {"name", "Trip"},
          {"createdAt", 1},
          {"updatedAt", 2},
          {"nodeCount", 0},
          {"nodesJson", "[]"},
          {"edgesJson", "[]"},
          {"viewportJson", R"({"x":0,"y":0,"zoom":1})"},
          {"historyJson", R"({"past":[],"future":[]})"},
          {"imagePoolJson", nullptr}};
}

// The payload of merge_storyboard_images: the frames in `rows` x `cols` cells without gaps,
// padding or notes, on white, at most 1024 pixels a side.
inline Json storyboard_sheet_payload(Json sources, std::uint32_t rows, std::uint32_t cols) {
  return {{"frameSources", std::move(sources)},
          {"rows", rows},
          {"cols", cols},
          {"cellGap", 0},
          {"outerPadding", 0},
          {"noteHeight", 0},
          {"fontSize", 20},
          {"backgroundColor", "#ffffff"},
          {"maxDimension", 1024}};
}

}  // namespace velmora::test
