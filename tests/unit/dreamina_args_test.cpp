// The argument lists that the Dreamina generation commands hand to the tool, and their checks.
#include <gtest/gtest.h>

#include "commands/dreamina/image_commands.hpp"
#include "commands/dreamina/video_commands.hpp"

namespace velmora::dreamina {
namespace {

using Expected = std::variant<ArgList, std::string>;  // the list, or the check message

void expect_built(const Built<ArgList>& built, const Expected& expected) {
  if (std::holds_alternative<std::string>(expected)) {
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), std::get<std::string>(expected));
  } else {
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(*built, std::get<ArgList>(expected));
  }
}

using OptText = std::optional<std::string>;

TEST(DreaminaArgs, Text2Image) {
  struct Case {
    const char* name;
    std::string prompt;
    OptText model, ratio, resolution;
    std::optional<std::int64_t> session;
    std::uint32_t poll;
    Expected expected;
  } cases[] = {
      {"prompt only",
       "a cat",
       {},
       {},
       {},
       {},
       60,
       ArgList{"text2image", "--prompt=a cat", "--poll=60"}},
      {"empty prompt, blanks kept",
       " ",
       {},
       {},
       {},
       {},
       0,
       ArgList{"text2image", "--prompt= ", "--poll=0"}},
      {"every flag trimmed", "p", " v3 ", " 16:9 ", " 2k ", 0, 4294967295u,
       ArgList{"text2image", "--prompt=p", "--model_version=v3", "--ratio=16:9",
               "--resolution_type=2k", "--session=0", "--poll=4294967295"}},
      {"AUTO ratio dropped",
       "p",
       {},
       "AUTO",
       {},
       {},
       60,
       ArgList{"text2image", "--prompt=p", "--poll=60"}},
      {"auto with a blank is sent",
       "p",
       {},
       " auto",
       {},
       {},
       60,
       ArgList{"text2image", "--prompt=p", "--ratio=auto", "--poll=60"}},
      {"blank flags dropped",
       "p",
       "  ",
       "",
       "\t",
       {},
       60,
       ArgList{"text2image", "--prompt=p", "--poll=60"}},
      {"negative session", "p", {}, {}, {}, -1, 60, std::string(kNegativeSession)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_built(build_text2image_args(c.prompt, c.model, c.ratio, c.resolution, c.session, c.poll),
                 c.expected);
  }
}

TEST(DreaminaArgs, Image2ImageAndUpscale) {
  std::vector<std::string> ten(10, "/p.png"), eleven(11, "/p.png");
  std::string ten_joined = "--images=/p.png";
  for (int i = 1; i < 10; ++i) ten_joined += ",/p.png";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::int64_t> session;
    Expected expected;
  } cases[] = {
      {"cleaned and joined",
       {" /a.png ", "", "/b.png"},
       {},
       ArgList{"image2image", "--prompt=", "--images=/a.png,/b.png", "--poll=120"}},
      {"ten images", ten, 3,
       ArgList{"image2image", "--prompt=", ten_joined, "--session=3", "--poll=120"}},
      {"eleven images", eleven, {}, std::string(kImage2ImageCount)},
      {"only blanks", {" ", ""}, {}, std::string(kImage2ImageCount)},
      {"image check before session check", {}, -1, std::string(kImage2ImageCount)},
      {"a path with a comma",
       {"/a,b.png"},
       {},
       std::string("Dreamina input paths cannot contain \",\": /a,b.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_built(build_image2image_args("", c.paths, {}, {}, {}, c.session, 120), c.expected);
  }
  expect_built(build_image2image_args("p", {"/a"}, "m", "1:1", "4k", {}, 120),
               ArgList{"image2image", "--prompt=p", "--images=/a", "--model_version=m",
                       "--ratio=1:1", "--resolution_type=4k", "--poll=120"});

  expect_built(build_image_upscale_args(" /in.png ", " 4k ", 7, 120),
               ArgList{"image_upscale", "--image=/in.png", "--resolution_type=4k", "--session=7",
                       "--poll=120"});
  expect_built(build_image_upscale_args(" ", {}, {}, 120), std::string(kUpscaleNeedsImage));
  expect_built(build_image_upscale_args("/in.png", {}, -5, 120), std::string(kNegativeSession));
}

TEST(DreaminaArgs, Video) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* subcommand;
    std::string prompt;
    Paths paths;
    OptText ratio;
    std::optional<std::uint32_t> duration;
    OptText resolution;
    std::optional<std::int64_t> session;
    Expected expected;
  } cases[] = {
      {"text only",
       "text2video",
       "p",
       {},
       {},
       {},
       {},
       {},
       ArgList{"text2video", "--prompt=p", "--poll=180"}},
      {"duration between ratio and resolution",
       "text2video",
       "",
       {"/ignored"},
       " 9:16 ",
       0,
       " 720p ",
       0,
       ArgList{"text2video", "--prompt=", "--ratio=9:16", "--duration=0", "--video_resolution=720p",
               "--session=0", "--poll=180"}},
      {"auto ratio",
       "text2video",
       "p",
       {},
       "Auto",
       5,
       {},
       {},
       ArgList{"text2video", "--prompt=p", "--duration=5", "--poll=180"}},
      {"image before prompt",
       "image2video",
       "",
       {" /a.png "},
       {},
       {},
       " ",
       {},
       ArgList{"image2video", "--image=/a.png", "--prompt=", "--poll=180"}},
      {"blank image", "image2video", "p", {" "}, {}, {}, {}, {}, std::string(kImage2VideoImage)},
      {"first and last",
       "frames2video",
       "p",
       {"/f.png", " /l.png"},
       {},
       4294967295u,
       {},
       {},
       ArgList{"frames2video", "--first=/f.png", "--last=/l.png", "--prompt=p",
               "--duration=4294967295", "--poll=180"}},
      {"blank last frame",
       "frames2video",
       "p",
       {"/f.png", ""},
       {},
       {},
       {},
       {},
       std::string(kFrames2VideoImages)},
      {"frames check before session",
       "frames2video",
       "p",
       {" ", "/l.png"},
       {},
       {},
       {},
       -1,
       std::string(kFrames2VideoImages)},
      {"negative session", "text2video", "p", {}, {}, {}, {}, -1, std::string(kNegativeSession)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_built(build_dreamina_video_args(c.subcommand, c.prompt, c.paths, {}, c.ratio, c.duration,
                                           c.resolution, c.session, 180),
                 c.expected);
  }
  expect_built(
      build_dreamina_video_args("image2video", "p", {"/a"}, " v2 ", {}, {}, {}, {}, 1),
      ArgList{"image2video", "--image=/a", "--prompt=p", "--model_version=v2", "--poll=1"});
}

}  // namespace
}  // namespace velmora::dreamina
