// The argument lists that the Dreamina generation commands hand to the tool, and their checks.
#include <gtest/gtest.h>

#include "commands/dreamina/image_commands.hpp"
#include "commands/dreamina/reference_video_commands.hpp"
#include "commands/dreamina/video_commands.hpp"

namespace velmora::dreamina {
namespace {

using Expected = std::variant<ArgList, std::string>;  // the list, or the check message

// The alternative held by expected decides the outcome: a string means the builder must fail with
// exactly that message, a list means it must succeed with that list. A failed ASSERT returns from
// this helper only, so the caller's loop still runs its remaining cases.
void expect_built(const Built<ArgList>& built, const Expected& expected) {
  if (std::holds_alternative<std::string>(expected)) {
    // This stops the helper when the builder succeeded, so error() below is read only from a
    // failed result.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), std::get<std::string>(expected));
  } else {
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on
    // success, and the dereference below is reached only with a value present.
    ASSERT_TRUE(built.has_value()) << built.error();
    // The lists are compared as a whole, so a missing, extra or misplaced flag fails the case.
    EXPECT_EQ(*built, std::get<ArgList>(expected));
  }
}

using OptText = std::optional<std::string>;

// The prompt goes out untouched, so " " gives "--prompt= ", while model, ratio and resolution are
// trimmed and left out when nothing remains. The ratio is compared with "auto" in any letter case
// before it is trimmed: "AUTO" is dropped, but " auto" does not match and is sent as
// "--ratio=auto".
TEST(DreaminaArgs, Text2Image) {
  struct Case {
    const char* name;
    std::string prompt;
    OptText model, ratio, resolution;
    // An empty optional leaves the flag out, whereas 0 is a real session and gives "--session=0".
    // A value of -1 is refused with kNegativeSession.
    std::optional<std::int64_t> session;
    // The poll flag closes every accepted list here, also for 0. The largest 32-bit value must
    // print as 4294967295, which a signed conversion on the way would turn into -1.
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
    // The trace adds the case name to each failure message until the end of this iteration, which
    // is how a failing table row is found.
    SCOPED_TRACE(c.name);
    expect_built(build_text2image_args(c.prompt, c.model, c.ratio, c.resolution, c.session, c.poll),
                 c.expected);
  }
}

// Paths are trimmed, blank ones are dropped, and the rest are joined with commas into a single
// --images flag: " /a.png ", "" and "/b.png" become "/a.png,/b.png". A path that itself holds a
// comma is refused, because in the joined text it would look like two paths. An empty prompt is
// still sent as "--prompt=".
TEST(DreaminaArgs, Image2ImageAndUpscale) {
  // These two lists sit on either side of the upper limit: ten images are accepted, eleven are
  // not. The same path repeated counts each time.
  std::vector<std::string> ten(10, "/p.png"), eleven(11, "/p.png");
  // The first path is written here without a comma and the loop adds nine more, each with its
  // comma, which makes ten paths in all.
  std::string ten_joined = "--images=/p.png";
  for (int i = 1; i < 10; ++i) ten_joined += ",/p.png";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    // The case with no paths and session -1 expects the image message, which fixes the order of
    // the checks: image count first, session afterwards.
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
    // Model, ratio and resolution stay empty throughout the table, so its expected lists need only
    // images, session and poll. The separate call after the loop covers those three flags.
    expect_built(build_image2image_args("", c.paths, {}, {}, {}, c.session, 120), c.expected);
  }
  // With the three optional flags set, they follow the images in the order model, ratio,
  // resolution. No session is given, so the poll flag comes directly after the resolution.
  expect_built(build_image2image_args("p", {"/a"}, "m", "1:1", "4k", {}, 120),
               ArgList{"image2image", "--prompt=p", "--images=/a", "--model_version=m",
                       "--ratio=1:1", "--resolution_type=4k", "--poll=120"});

  // Upscaling takes one path instead of a list and has no prompt, so the flag is the singular
  // --image. Both the path and the resolution are trimmed.
  expect_built(build_image_upscale_args(" /in.png ", " 4k ", 7, 120),
               ArgList{"image_upscale", "--image=/in.png", "--resolution_type=4k", "--session=7",
                       "--poll=120"});
  // A path of blanks is empty after trimming and counts as no image.
  expect_built(build_image_upscale_args(" ", {}, {}, 120), std::string(kUpscaleNeedsImage));
  // The image is valid here, so the negative session is what gets reported.
  expect_built(build_image_upscale_args("/in.png", {}, -5, 120), std::string(kNegativeSession));
}

// One builder serves three subcommands that differ in how they use the paths: text2video ignores
// them, image2video sends one as --image, and frames2video sends two as --first and --last. These
// flags come before the prompt; the optional flags follow it in a shared order, with the duration
// between ratio and resolution.
TEST(DreaminaArgs, Video) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    // The name is the first element of the list and also selects which path rule applies.
    const char* subcommand;
    std::string prompt;
    // For frames2video the position carries the meaning, first frame and then last frame, so a
    // blank in either place is an error. The text2video case with "/ignored" shows that surplus
    // paths there cause neither a flag nor a failure.
    Paths paths;
    OptText ratio;
    // The number is passed on without a range check: both 0 and 4294967295 appear in accepted
    // lists. The multiframe builder is stricter and holds its durations to a range.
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
    // The model argument is left empty for the whole table, so no expected list contains
    // --model_version. The call after the loop checks it.
    expect_built(build_dreamina_video_args(c.subcommand, c.prompt, c.paths, {}, c.ratio, c.duration,
                                           c.resolution, c.session, 180),
                 c.expected);
  }
  // The model version is trimmed and placed straight after the prompt.
  expect_built(
      build_dreamina_video_args("image2video", "p", {"/a"}, " v2 ", {}, {}, {}, {}, 1),
      ArgList{"image2video", "--image=/a", "--prompt=p", "--model_version=v2", "--poll=1"});
}

// The number of images left after dropping blanks selects the rules. Two images need a prompt, may
// have a duration, and ignore both transition lists. Three to twenty images ignore the prompt and
// duration and need one transition prompt fewer than there are images, plus either no transition
// durations or that same number. Three images therefore take 2 prompts and 0 or 2 durations.
TEST(DreaminaArgs, Multiframe) {
  using Paths = std::vector<std::string>;
  using OptList = std::optional<Paths>;
  // Twenty images are the most accepted. The case with twenty-one also brings 20 transition
  // prompts, the right number for that many gaps, so the image count is the only rule it breaks.
  Paths twenty(20, "/p.png"), twenty_one(21, "/p.png");
  std::string twenty_joined = "--images=/p.png";
  for (int i = 1; i < 20; ++i) twenty_joined += ",/p.png";
  // Three is the smallest count that switches to transition prompts, which keeps the expected
  // lists short.
  Paths three{"/a", "/b", "/c"};
  struct Case {
    const char* name;
    Paths paths;
    OptText prompt;
    // Both ends of the range 2 to 8 are included: 2.0 and 8.0 pass, 1.999 and 8.000001 do not.
    // Whole numbers are written without a decimal point, so 8.0 becomes "--duration=8". With three
    // images even 50.0 passes, since the value is then unused.
    std::optional<double> duration;
    // Transition durations arrive as text, are trimmed, read as numbers and written out again in
    // short form: " 1.50 " becomes 1.5, "+8" becomes 8 and "0.4e1" becomes 4. Text that is not a
    // number is quoted in the message as given, blanks included. "NaN" and "1e999" do count as
    // numbers and fail the range check instead. An empty duration list is treated like an absent
    // one.
    OptList prompts, durations;
    // The resolution is required, so it is a plain string. It is trimmed before the check, but
    // letter case matters: " 1080p " passes and "720P" is refused.
    std::string resolution;
    std::optional<std::int64_t> session;
    // Cases that break two rules at once pin the order of the checks. One image with "4k" reports
    // the image count, and a blank prompt with session -1 reports the prompt.
    Expected expected;
  } cases[] = {
      {"two images, duration 8",
       {" /a ", "", "/b"},
       " p ",
       8.0,
       {},
       {},
       " 1080p ",
       {},
       ArgList{"multiframe2video", "--images=/a,/b", "--prompt=p", "--duration=8",
               "--video_resolution=1080p", "--poll=240"}},
      {"two images, duration 2.5, transitions ignored",
       {"/a", "/b"},
       "p",
       2.5,
       Paths{" "},
       Paths{"x"},
       "720p",
       4,
       ArgList{"multiframe2video", "--images=/a,/b", "--prompt=p", "--duration=2.5",
               "--video_resolution=720p", "--session=4", "--poll=240"}},
      {"two images, duration 2, no flag without one",
       {"/a", "/b"},
       "p",
       2.0,
       {},
       {},
       "720p",
       {},
       ArgList{"multiframe2video", "--images=/a,/b", "--prompt=p", "--duration=2",
               "--video_resolution=720p", "--poll=240"}},
      {"two images, no duration",
       {"/a", "/b"},
       "p",
       {},
       {},
       {},
       "720p",
       {},
       ArgList{"multiframe2video", "--images=/a,/b", "--prompt=p", "--video_resolution=720p",
               "--poll=240"}},
      {"duration just above 8",
       {"/a", "/b"},
       "p",
       8.000001,
       {},
       {},
       "720p",
       {},
       std::string(kTwoImageDuration)},
      {"duration just below 2",
       {"/a", "/b"},
       "p",
       1.999,
       {},
       {},
       "720p",
       {},
       std::string(kTwoImageDuration)},
      {"two images, blank prompt",
       {"/a", "/b"},
       " ",
       {},
       Paths{"t"},
       {},
       "720p",
       {},
       std::string(kTwoImagePrompt)},
      {"two images, no prompt",
       {"/a", "/b"},
       {},
       {},
       {},
       {},
       "720p",
       {},
       std::string(kTwoImagePrompt)},
      {"three images, prompt and duration not sent",
       three,
       "ignored",
       50.0,
       Paths{" t1 ", "t2"},
       {},
       "720p",
       {},
       ArgList{"multiframe2video", "--images=/a,/b,/c", "--transition-prompt=t1",
               "--transition-prompt=t2", "--video_resolution=720p", "--poll=240"}},
      {"empty duration list",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{},
       "720p",
       {},
       ArgList{"multiframe2video", "--images=/a,/b,/c", "--transition-prompt=t1",
               "--transition-prompt=t2", "--video_resolution=720p", "--poll=240"}},
      {"durations read after trimming",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{" 1.50 ", "+8"},
       "720p",
       {},
       ArgList{"multiframe2video", "--images=/a,/b,/c", "--transition-prompt=t1",
               "--transition-prompt=t2", "--transition-duration=1.5", "--transition-duration=8",
               "--video_resolution=720p", "--poll=240"}},
      {"exponent form",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{"1e0", "0.4e1"},
       "720p",
       {},
       ArgList{"multiframe2video", "--images=/a,/b,/c", "--transition-prompt=t1",
               "--transition-prompt=t2", "--transition-duration=1", "--transition-duration=4",
               "--video_resolution=720p", "--poll=240"}},
      {"one duration for three images",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{"2"},
       "720p",
       {},
       std::string("Dreamina 3-image multiframe mode requires exactly 2 transition durations or "
                   "none.")},
      {"one transition prompt",
       three,
       {},
       {},
       Paths{"t1"},
       {},
       "720p",
       {},
       std::string("Dreamina 3-image multiframe mode requires exactly 2 non-empty transition "
                   "prompts.")},
      {"a blank transition prompt",
       three,
       {},
       {},
       Paths{"t1", " "},
       {},
       "720p",
       {},
       std::string("Dreamina 3-image multiframe mode requires exactly 2 non-empty transition "
                   "prompts.")},
      {"no transition prompts",
       three,
       "p",
       {},
       {},
       {},
       "720p",
       {},
       std::string("Dreamina 3-image multiframe mode requires exactly 2 non-empty transition "
                   "prompts.")},
      {"a word as duration, quoted untrimmed",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{"2", " two "},
       "720p",
       {},
       std::string("Invalid Dreamina transition duration:  two .")},
      {"a doubled sign",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{"+-2", "2"},
       "720p",
       {},
       std::string("Invalid Dreamina transition duration: +-2.")},
      {"half a second",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{"0.5", "2"},
       "720p",
       {},
       std::string(kTransitionDurationRange)},
      {"not-a-number is a number out of range",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{"NaN", "2"},
       "720p",
       {},
       std::string(kTransitionDurationRange)},
      {"infinity and a huge exponent",
       three,
       {},
       {},
       Paths{"t1", "t2"},
       Paths{"2", "1e999"},
       "720p",
       {},
       std::string(kTransitionDurationRange)},
      {"twenty images",
       twenty,
       {},
       {},
       Paths(19, "t"),
       {},
       "720p",
       {},
       [&] {
         // The lambda is called on the spot to build a list too long to spell out. Twenty images
         // have 19 gaps, hence 19 identical transition flags between the images and the
         // resolution.
         ArgList a{"multiframe2video", twenty_joined};
         // Each transition prompt gets a flag of its own, unlike the image paths, which share one
         // comma-joined flag.
         for (int i = 0; i < 19; ++i) a.push_back("--transition-prompt=t");
         a.push_back("--video_resolution=720p");
         a.push_back("--poll=240");
         return a;
       }()},
      {"twenty-one images",
       twenty_one,
       {},
       {},
       Paths(20, "t"),
       {},
       "720p",
       {},
       std::string(kMultiframeImageCount)},
      {"one image and blanks",
       {"/a", " ", ""},
       "p",
       {},
       {},
       {},
       "720p",
       {},
       std::string(kMultiframeImageCount)},
      {"capital P", {"/a", "/b"}, "p", {}, {}, {}, "720P", {}, std::string(kMultiframeResolution)},
      {"image count before resolution",
       {"/a"},
       "p",
       {},
       {},
       {},
       "4k",
       {},
       std::string(kMultiframeImageCount)},
      {"a path with a comma",
       {"/a,b", "/c"},
       "p",
       {},
       {},
       {},
       "720p",
       {},
       std::string("Dreamina input paths cannot contain \",\": /a,b")},
      {"session checked last",
       {"/a", "/b"},
       "p",
       {},
       {},
       {},
       "720p",
       -1,
       std::string(kNegativeSession)},
      {"prompt checked before session",
       {"/a", "/b"},
       " ",
       {},
       {},
       {},
       "720p",
       -1,
       std::string(kTwoImagePrompt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_built(build_multiframe2video_args(c.paths, c.prompt, c.duration, c.prompts, c.durations,
                                             c.resolution, c.session, 240),
                 c.expected);
  }
}

// Each path gets its own flag here, grouped as images, videos, then audios. The prompt is trimmed
// and left out when blank, where the text2image builder would keep it. The model sets the limits:
// "seedance2.5" allows 30 images and 10 videos, and 50 references pass; otherwise 9 images and 3
// videos are allowed, and 13 references in all are too many.
TEST(DreaminaArgs, Multimodal) {
  using Paths = std::vector<std::string>;
  // Only the number of paths matters for the limits, so n copies of one path are enough;
  // duplicates are not merged.
  auto many = [](std::size_t n, const char* path) { return Paths(n, path); };
  struct Case {
    const char* name;
    std::string prompt;
    // Blank paths are dropped before counting, so a list holding only " " amounts to no reference.
    // Audio alone is enough for "seedance2.5" but is refused under the default rules, which ask
    // for another kind of reference.
    Paths images, videos, audios;
    // The name is trimmed and then compared exactly: " seedance2.5 " gets the larger limits, while
    // "Seedance2.5" falls under the default ones and fails with 10 images.
    OptText model;
    std::optional<std::int64_t> session;
    Expected expected;
  } cases[] = {
      {"flags in kind order, blank prompt dropped",
       " ",
       {" /i1 ", "", "/i2"},
       {"/v"},
       {"/a"},
       {},
       {},
       ArgList{"multimodal2video", "--image=/i1", "--image=/i2", "--video=/v", "--audio=/a",
               "--poll=240"}},
      {"seedance 2.5 at every bound",
       "p",
       many(30, "/i"),
       many(10, "/v"),
       many(10, "/a"),
       " seedance2.5 ",
       {},
       std::string()},
      {"seedance 2.5, a 31st image",
       "p",
       many(31, "/i"),
       {},
       {},
       "seedance2.5",
       {},
       std::string(kMultimodalLimitsExceeded)},
      {"seedance 2.5, an 11th video",
       "p",
       {},
       many(11, "/v"),
       {},
       "seedance2.5",
       {},
       std::string(kMultimodalLimitsExceeded)},
      {"seedance 2.5, 51 in all",
       "p",
       many(30, "/i"),
       many(10, "/v"),
       many(11, "/a"),
       "seedance2.5",
       {},
       std::string(kMultimodalLimitsExceeded)},
      {"seedance 2.5, audio alone",
       "p",
       {},
       {},
       {"/a"},
       "seedance2.5",
       {},
       ArgList{"multimodal2video", "--prompt=p", "--audio=/a", "--model_version=seedance2.5",
               "--poll=240"}},
      {"seedance 2.5, nothing",
       "p",
       {" "},
       {},
       {},
       "seedance2.5",
       {},
       std::string(kSeedance25NeedsReference)},
      {"default at its bounds", "p", many(9, "/i"), many(3, "/v"), {}, {}, {}, std::string()},
      {"default, 10 images",
       "p",
       many(10, "/i"),
       {},
       {},
       {},
       {},
       std::string(kMultimodalLimitsExceeded)},
      {"other letter case, 10 images",
       "p",
       many(10, "/i"),
       {},
       {},
       "Seedance2.5",
       {},
       std::string(kMultimodalLimitsExceeded)},
      {"default, 4 videos",
       "p",
       {"/i"},
       many(4, "/v"),
       {},
       "v2",
       {},
       std::string(kMultimodalLimitsExceeded)},
      {"default, 13 in all",
       "p",
       many(9, "/i"),
       many(3, "/v"),
       {"/a"},
       {},
       {},
       std::string(kMultimodalLimitsExceeded)},
      {"default, audio alone", "p", {}, {}, {"/a"}, {}, {}, std::string(kSeedance20NeedsReference)},
      {"session checked last", "p", {"/i"}, {}, {}, {}, -1, std::string(kNegativeSession)},
      {"references checked before session",
       "p",
       {},
       {},
       {},
       {},
       -1,
       std::string(kSeedance20NeedsReference)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is kept in a variable because the cases at the upper bounds only ask whether it
    // was accepted. The three empty arguments are ratio, duration and resolution, which the calls
    // after the loop cover.
    auto built = build_multimodal2video_args(c.prompt, c.images, c.videos, c.audios, c.model, {},
                                             {}, {}, c.session, 240);
    // An empty expected text means: accepted, whatever the list.
    if (auto* text = std::get_if<std::string>(&c.expected); text && text->empty())
      EXPECT_TRUE(built.has_value()) << built.error();
    else
      expect_built(built, c.expected);
  }
  // All optional flags are set at once to fix their order after the references. The zero duration
  // and zero session are both sent, since only an empty optional leaves them out.
  expect_built(
      build_multimodal2video_args(" p ", {"/i"}, {}, {}, " m ", " 16:9 ", 0, " 720p ", 0, 9),
      ArgList{"multimodal2video", "--prompt=p", "--image=/i", "--model_version=m", "--ratio=16:9",
              "--duration=0", "--video_resolution=720p", "--session=0", "--poll=9"});
  // An "AUTO" ratio and a blank resolution disappear from the list just as if they had not been
  // given.
  expect_built(build_multimodal2video_args("p", {"/i"}, {}, {}, {}, "AUTO", {}, " ", {}, 240),
               ArgList{"multimodal2video", "--prompt=p", "--image=/i", "--poll=240"});
}

}  // namespace
}  // namespace velmora::dreamina
