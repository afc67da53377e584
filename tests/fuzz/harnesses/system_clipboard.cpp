// What another program put on the clipboard, as read_system_clipboard reads it without a window:
// the display's clipboard through its tools (wl-paste on Wayland, xclip on X11). Stand-ins of
// those names, alone on PATH, print the input's texts for the text and the image types asked
// for, or fail as it says, and the command reads them through its pipes as it reads the real
// tools.
//
// The input's first byte chooses: bit 0 X11 over Wayland, bits 1 to 3 make the text, the PNG
// and the BMP reading fail; the three outputs follow, each after "\n%%\n".
//
// The command never fails: its text is the text printed (decoded as UTF-8), none when that is
// blank or the tool failed; its image is the first image type that was printed and decodes, as a
// PNG of the same pixels, else none.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/image/clipboard_commands.hpp"
#include "image_codec/codec.hpp"
#include "support/fuzz_support.hpp"
#include "support/image_payload.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr const char* kOutputs[] = {"text", "png", "bmp"};

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stand-ins and the folder of their outputs. A stand-in prints the output of the type it is
// asked for, or, where a file "<type>.fail" is there, prints that to its error output and fails.
const fs::path& outputs() {
  static const fs::path made = [] {
    const fs::path root = fuzz::scratch_folder() / "clipboard";
    const fs::path bin = root / "bin", texts = root / "outputs";
    fs::create_directories(bin);
    fs::create_directories(texts);
    const std::string t = texts.string();
    const std::string script =
        "#!/bin/sh\ncase \"$*\" in\n  *image/png*) s=png ;;\n  *image/bmp*) s=bmp ;;\n"
        "  *) s=text ;;\nesac\nif [ -e \"" +
        t + "/$s.fail\" ]; then\n  /bin/cat \"" + t +
        "/$s.fail\" >&2\n  exit 1\nfi\nexec /bin/cat \"" + t + "/$s\"\n";
    for (const char* name : {"wl-paste", "xclip"}) {
      write(bin / name, script);
      ::chmod((bin / name).c_str(), 0755);
    }
    ::setenv("PATH", bin.c_str(), 1);
    return texts;
  }();
  return made;
}

void check_tools(std::uint8_t choices, fuzz::Cursor& input) {
  const fs::path& folder = outputs();
  ::setenv(choices & 0x01 ? "DISPLAY" : "WAYLAND_DISPLAY", "fuzz", 1);
  ::unsetenv(choices & 0x01 ? "WAYLAND_DISPLAY" : "DISPLAY");
  std::string_view printed[3];
  bool failed[3];
  for (int i = 0; i < 3; ++i) {
    printed[i] = input.until(fuzz::kPartSeparator);
    failed[i] = choices & (0x02 << i);
    write(folder / kOutputs[i], printed[i]);
    std::error_code ec;
    if (failed[i])
      write(folder / (std::string(kOutputs[i]) + ".fail"), "no such selection");
    else
      fs::remove(folder / (std::string(kOutputs[i]) + ".fail"), ec);
  }

  static const auto slot = media::new_clipboard_slot();
  auto answer = media::read_system_clipboard(*slot);
  fuzz::check(answer.has_value(), "reading the clipboard failed",
              answer ? "" : answer.error().value.dump());
  fuzz::check(answer->is_object() && answer->size() == 2 && answer->contains("text") &&
                  answer->contains("image"),
              "an answer of another form", answer->dump());

  const Json& text = answer->at("text");
  if (failed[0] || utf8::trim_white_space(printed[0]).empty())
    fuzz::check(text.is_null(), "a text where the clipboard holds none", text.dump());
  else
    fuzz::check(text == utf8::decode_lossy(printed[0]), "a text other than the one printed");

  const Json& image = answer->at("image");
  std::optional<std::string_view> encoded;
  if (!failed[1])
    encoded = printed[1];
  else if (!failed[2])
    encoded = printed[2];
  std::optional<codec::Image> pixels;
  if (encoded && !encoded->empty())
    if (auto decoded = codec::decode_image(codec::as_bytes(*encoded)))
      pixels = codec::to_rgba8(*decoded);
  if (!pixels) {
    fuzz::check(image.is_null(), "an image where the clipboard holds none that decodes");
    return;
  }
  fuzz::check(!image.is_null(), "the clipboard's image was not taken");
  fuzz::check_image_payload(image, pixels->width, pixels->height,
                            std::string_view(reinterpret_cast<const char*>(pixels->pixels.data()),
                                             pixels->pixels.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  check_tools(input.byte(), input);
  return 0;
}
