#pragma once
// The images of one turn, checked and written into a temporary turn folder before the turn starts.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::agent {

// One checked image of a turn, written into the turn folder.
struct StagedAttachment {
  std::string title;           // trimmed
  std::string mime_type;       // as sent
  std::filesystem::path path;  // absolute path of the file
  std::string relative_path;   // "<turn folder name>/<file name>"
};
// The staged images of a turn and the temporary "turn-XXXXXX" folder that holds them.
struct StagedAttachments {
  std::vector<StagedAttachment> items;
  std::filesystem::path folder;
};

}  // namespace velmora::agent
