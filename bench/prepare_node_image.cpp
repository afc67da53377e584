// Times the preview work of a node image (decode a 4000x3000 JPEG, triangle resize to 512x384,
// PNG encode) against libvips doing the same work in the same run: `vips reduce` with the linear
// kernel (no shrink-on-load, no box pre-shrink) and PNG save. libvips runs as its command-line
// tool, so its times include starting the process. The last line is the ratio of the medians.
//
// For timing both as whole processes side by side with an outside tool:
//   bench_prepare_node_image --write-input photo.jpg     writes the test JPEG
//   bench_prepare_node_image --preview photo.jpg out.png one preview, as the command makes it
// and against it `vips reduce photo.jpg out.png 7.8125 7.8125 --kernel linear` (the same pixel
// work) or `vipsthumbnail photo.jpg -s 512x384 -o out.png` (libvips' thumbnailer, which shrinks
// the JPEG as it decodes).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/image/media/node_image.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/digest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What the command does for the preview of a large image once its bytes are in hand.
std::string preview_png(const std::string& bytes) {
  auto digest = velmora::digest::md5_hex(bytes);  // the store names the original by its digest
  auto preview = velmora::media::preview_image(velmora::codec::as_bytes(bytes), 512, 384);
  if (!preview) {
    std::fprintf(stderr, "preview failed: %s\n", preview.error().text.c_str());
    std::exit(1);
  }
  auto png = velmora::codec::encode_png(*preview);
  if (!png || digest.empty()) std::exit(1);
  return *png;
}

// The photograph-like test input: 4000 x 3000, quality 85.
std::string photo_jpeg() {
  return velmora::test::make_photo_jpeg(4000, 3000, 85);
}

double run_ours(const std::filesystem::path& input) {
  const auto start = Clock::now();
  preview_png(read_bytes(input));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Where the time of one preview goes, each step on its own (medians of kRuns).
void print_steps(const std::filesystem::path& input) {
  std::vector<double> read, digest, decode, resize, fused, encode;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    std::string bytes = read_bytes(input);
    read.push_back(ms_since(t));
    t = Clock::now();
    auto md5 = velmora::digest::md5_hex(bytes);
    digest.push_back(ms_since(t));
    t = Clock::now();
    auto image = velmora::codec::decode_image(velmora::codec::as_bytes(bytes));
    decode.push_back(ms_since(t));
    t = Clock::now();
    auto small = velmora::media::resize_image_fast(*image, 512, 384);
    resize.push_back(ms_since(t));
    t = Clock::now();
    auto both = velmora::codec::decode_resized(velmora::codec::as_bytes(bytes), 512, 384);
    fused.push_back(ms_since(t));
    t = Clock::now();
    auto png = velmora::codec::encode_png(*both);
    encode.push_back(ms_since(t));
    if (md5.empty() || !small || !png) std::exit(1);
  }
  std::printf(
      "steps (median ms): read %.1f, md5 %.1f, decode %.1f, resize %.1f, decode+resize in one "
      "pass %.1f, png encode %.1f\n",
      median(read), median(digest), median(decode), median(resize), median(fused), median(encode));
}

double run_vips(const std::filesystem::path& input, const std::filesystem::path& output) {
  const auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::string in = input.string(), out = output.string();
    execlp("vips", "vips", "reduce", in.c_str(), out.c_str(), "7.8125", "7.8125", "--kernel",
           "linear", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "vips failed (is libvips-tools installed?)\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--write-input" && argc == 3) {
    std::string jpeg = photo_jpeg();
    std::ofstream(argv[2], std::ios::binary)
        .write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    return 0;
  }
  if (mode == "--preview" && argc == 4) {
    std::string png = preview_png(read_bytes(argv[2]));
    std::ofstream(argv[3], std::ios::binary)
        .write(png.data(), static_cast<std::streamsize>(png.size()));
    return 0;
  }
  if (!mode.empty()) {
    std::fprintf(stderr, "usage: %s [--write-input OUT.jpg | --preview IN.jpg OUT.png]\n", argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/bench-prepare-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  fs::path input = dir / "photo.jpg";
  {
    std::string jpeg = photo_jpeg();
    std::ofstream(input, std::ios::binary)
        .write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    std::printf("input: 4000x3000 JPEG, %zu bytes\n", jpeg.size());
  }
  std::vector<double> ours, vips;
  run_ours(input);  // warm the caches once for both
  run_vips(input, dir / "warm.png");
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(run_ours(input));
    vips.push_back(run_vips(input, dir / "vips.png"));
  }
  print_steps(input);
  fs::remove_all(dir);
  const double a = median(ours), b = median(vips);
  std::printf("prepare_node_image_source preview work: %.1f ms (median of %d)\n", a, kRuns);
  std::printf("libvips reduce --kernel linear + pngsave: %.1f ms (median of %d)\n", b, kRuns);
  std::printf("preview of a large JPEG, ours / libvips: %.2f (target at most 1.2)\n", a / b);
  return 0;
}
