#pragma once
// Safe file names for media the system names itself or saves into a folder: a stem that every
// desktop file system accepts (the strictest rules are kept, so a name made here also works on a
// Windows share or a FAT stick) and the first free numbered sibling of a taken path.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/image/media/limits.hpp"

namespace velmora::media {

// The stem used when no usable name was given; callers compare with it to learn that.
inline constexpr std::string_view kDefaultFileStem = "storyboard-image";
// The extension a numbered candidate gets when the taken name has none.
inline constexpr std::string_view kDefaultCandidateExtension = "png";

// The characters that Windows refuses in file and folder names: " * / : < > ? \ | and the
// control characters U+0000 to U+001F and U+007F to U+009F.
bool is_forbidden_in_file_name(char32_t c);

// Any text to a non-empty stem: white space trimmed, the characters " * / : < > ? \ | and every
// control character dropped, white space and then dots trimmed from the ends, cut to
// kMaxFileStemBytes, and the device names CON, PRN, AUX, NUL, COM1-9 and LPT1-9 (any case)
// refused. Unusable input gives kDefaultFileStem. Dots inside the text stay.
std::string sanitize_file_stem(std::string_view text);

// The target unchanged when nothing can be found there (links followed; a path that cannot be
// queried counts as free), else the first free "<stem>-<n>.<ext>" beside it. A folder counts as
// taken. When the target and every candidate exist, the target itself is returned. Creates
// nothing and reserves nothing.
std::filesystem::path unique_file_path(const std::filesystem::path& target);

}  // namespace velmora::media
