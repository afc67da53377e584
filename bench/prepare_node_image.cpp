// Times the preview work of a node image (decode a 4000x3000 JPEG, triangle resize to 512x384,
// PNG encode) against libvips doing the same work in the same run: `vips reduce` with the linear
// kernel (no shrink-on-load, no box pre-shrink) and PNG save. libvips runs as its command-line
// tool, so its times include starting the process. The last line is the ratio of the medians.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "commands/image/media/node_image.hpp"
#include "media/codec.hpp"
#include "media/png_writer.hpp"
#include "util/digest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 7;

// A photograph-like test image: smooth gradients with some noise, quality 85.
std::string make_photo_jpeg(unsigned width, unsigned height) {
  std::vector<unsigned char> pixels(std::size_t{width} * height * 3);
  std::mt19937 random(7);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x)
      for (unsigned c = 0; c < 3; ++c) {
        int v = static_cast<int>((x * (c + 1) * 255) / width + (y * 255) / height) / 2 +
                static_cast<int>(random() % 24) - 12;
        pixels[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    JSAMPROW row = pixels.data() + std::size_t{cinfo.next_scanline} * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double run_ours(const std::filesystem::path& input) {
  const auto start = Clock::now();
  std::ifstream in(input, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto digest = velmora::digest::md5_hex(bytes);  // the store names the original by its digest
  auto image = velmora::codec::decode_image(velmora::codec::as_bytes(bytes));
  if (!image) {
    std::fprintf(stderr, "decode failed: %s\n", image.error().c_str());
    std::exit(1);
  }
  auto preview = velmora::media::resize_image_fast(*image, 512, 384);
  auto png = velmora::codec::encode_png(*preview);
  if (!png || digest.empty()) std::exit(1);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

int main() {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/bench-prepare-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  fs::path input = dir / "photo.jpg";
  {
    std::string jpeg = make_photo_jpeg(4000, 3000);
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
  fs::remove_all(dir);
  const double a = median(ours), b = median(vips);
  std::printf("prepare_node_image_source preview work: %.1f ms (median of %d)\n", a, kRuns);
  std::printf("libvips reduce --kernel linear + pngsave: %.1f ms (median of %d)\n", b, kRuns);
  std::printf("ratio (ours / libvips): %.2f\n", a / b);
  return 0;
}
