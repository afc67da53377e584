#include "support/images/image_fixtures.hpp"

#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>
#include <zlib.h>

#define QOI_NO_STDIO
#include <qoi.h>

namespace velmora::test {
namespace {

void put_le16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_le32(std::string& s, std::uint32_t v) {
  put_le16(s, v & 0xffff);
  put_le16(s, v >> 16);
}
void put_be32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string jpeg_from_rows(std::uint32_t width, std::uint32_t height, int components,
                           const std::vector<std::uint8_t>& pixels, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<std::uint8_t*>(pixels.data()) +
                   std::size_t{cinfo.next_scanline} * width * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

void png_append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}
void png_no_flush(png_structp) {}

}  // namespace

std::string make_jpeg(std::uint32_t width, std::uint32_t height, bool grey) {
  int components = grey ? 1 : 3;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * components);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        pixels[(std::size_t{y} * width + x) * components + c] =
            static_cast<std::uint8_t>((x * 255 / std::max(width, 2u)) ^ (c * 40) ^ (y & 0x3f));
  return jpeg_from_rows(width, height, components, pixels, 90);
}

std::string make_noisy_jpeg(std::uint32_t width, std::uint32_t height, int quality) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
  std::mt19937 random(42);
  for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  return jpeg_from_rows(width, height, 3, pixels, quality);
}

std::string make_photo_jpeg(std::uint32_t width, std::uint32_t height, int quality) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3);
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) {
        int v = static_cast<int>((x * (c + 1) * 255) / width + (y * 255) / height) / 2 +
                static_cast<int>(random() % 24) - 12;
        pixels[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
  return jpeg_from_rows(width, height, 3, pixels, quality);
}

std::string make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                     std::size_t pad_to_bytes) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    png_set_PLTE(png, info, palette, 4);
    png_byte alpha[4] = {255, 255, 255, 0};
    png_set_tRNS(png, info, alpha, 4, nullptr);
  }
  png_write_info(png, info);
  int channels = color_type == 0   ? 1
                 : color_type == 2 ? 3
                 : color_type == 3 ? 1
                 : color_type == 4 ? 2
                                   : 4;
  const std::size_t sample_bytes = bit_depth == 16 ? 2 : 1;
  std::vector<png_byte> row(std::size_t{width} * channels * sample_bytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        std::size_t i = (std::size_t{x} * channels + c) * sample_bytes;
        std::uint8_t v = color_type == 3 ? static_cast<std::uint8_t>((x + y) % 4)
                                         : pattern_value(x, y, static_cast<unsigned>(c));
        if (bit_depth == 16) {
          row[i] = v;  // high byte
          row[i + 1] = static_cast<std::uint8_t>(255 - v);
        } else {
          row[i] = v;
        }
      }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  if (pad_to_bytes > out.size() + 12) {
    // An ancillary private chunk before IEND, of the size that makes the file exactly as long.
    std::string iend = out.substr(out.size() - 12);
    out.resize(out.size() - 12);
    std::size_t data = pad_to_bytes - out.size() - 12 - 12;
    std::string chunk;
    put_be32(chunk, static_cast<std::uint32_t>(data));
    chunk += "quIl";
    chunk.append(data, 'q');
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4),
                              static_cast<uInt>(chunk.size() - 4));
    put_be32(chunk, static_cast<std::uint32_t>(crc));
    out += chunk + iend;
  }
  return out;
}

std::string with_png_size(std::string png, std::uint32_t width, std::uint32_t height) {
  std::string be;
  put_be32(be, width);
  put_be32(be, height);
  png.replace(16, 8, be);
  unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  std::string c;
  put_be32(c, static_cast<std::uint32_t>(crc));
  png.replace(29, 4, c);
  return png;
}

std::string make_gif(std::uint32_t width, std::uint32_t height) {
  std::string path =
      std::filesystem::temp_directory_path() /
      ("fixture-" + std::to_string(::getpid()) + "-" + std::to_string(width) + ".gif");
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 2, 0, map);
  GraphicsControlBlock gcb{0, false, 0, 3};
  GifByteType ext[4];
  EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr);
  std::vector<GifPixelType> line(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) line[x] = static_cast<GifPixelType>((x + y) % 4);
    EGifPutLine(gif, line.data(), static_cast<int>(width));
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  return bytes;
}

std::string make_webp(std::uint32_t width, std::uint32_t height, bool alpha) {
  const int channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[(std::size_t{y} * width + x) * channels + c] =
            pattern_value(x, y, static_cast<unsigned>(c));
  std::uint8_t* out = nullptr;
  std::size_t size =
      alpha ? WebPEncodeLosslessRGBA(pixels.data(), static_cast<int>(width),
                                     static_cast<int>(height), static_cast<int>(width * 4), &out)
            : WebPEncodeLosslessRGB(pixels.data(), static_cast<int>(width),
                                    static_cast<int>(height), static_cast<int>(width * 3), &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string make_tiff16(std::uint32_t width, std::uint32_t height) {
  std::string path =
      std::filesystem::temp_directory_path() / ("fixture-" + std::to_string(::getpid()) + ".tiff");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
  std::vector<std::uint16_t> row(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < 3; ++c)
        row[x * 3 + c] = static_cast<std::uint16_t>(pattern_value(x, y, c) * 257);
    TIFFWriteScanline(tiff, row.data(), y, 0);
  }
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  return bytes;
}

std::string make_qoi(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < 4; ++c)
        pixels[(std::size_t{y} * width + x) * 4 + c] = pattern_value(x, y, c);
  qoi_desc desc{width, height, 4, QOI_SRGB};
  int size = 0;
  void* out = qoi_encode(pixels.data(), &desc, &size);
  std::string bytes(static_cast<char*>(out), static_cast<std::size_t>(size));
  std::free(out);
  return bytes;
}

std::string make_exr(std::uint32_t width, std::uint32_t height) {
  std::string path =
      std::filesystem::temp_directory_path() / ("fixture-" + std::to_string(::getpid()) + ".exr");
  {
    Imf::RgbaOutputFile file(path.c_str(), static_cast<int>(width), static_cast<int>(height),
                             Imf::WRITE_RGBA);
    std::vector<Imf::Rgba> pixels(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        pixels[std::size_t{y} * width + x] = Imf::Rgba(0.25f, 0.5f, 1.5f, 0.75f);
    file.setFrameBuffer(pixels.data(), 1, width);
    file.writePixels(static_cast<int>(height));
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  return bytes;
}

std::string make_bmp24(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  std::string s = "BM";
  put_le32(s, 54 + stride * height);
  put_le32(s, 0);
  put_le32(s, 54);
  put_le32(s, 40);
  put_le32(s, width);
  put_le32(s, height);  // bottom-up
  put_le16(s, 1);
  put_le16(s, 24);
  for (int i = 0; i < 6; ++i) put_le32(s, 0);
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint32_t y = height - 1 - row;
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 2; c >= 0; --c)
        s.push_back(static_cast<char>(pattern_value(x, y, static_cast<unsigned>(c))));
    s.append(stride - width * 3, '\0');
  }
  return s;
}

std::string make_ico_with_bmp(std::uint32_t size) {
  // One 32-bit entry: a DIB with doubled height, then the AND mask.
  std::string dib;
  put_le32(dib, 40);
  put_le32(dib, size);
  put_le32(dib, size * 2);
  put_le16(dib, 1);
  put_le16(dib, 32);
  for (int i = 0; i < 6; ++i) put_le32(dib, 0);
  for (std::uint32_t row = 0; row < size; ++row) {
    std::uint32_t y = size - 1 - row;
    for (std::uint32_t x = 0; x < size; ++x) {
      dib.push_back(static_cast<char>(pattern_value(x, y, 2)));
      dib.push_back(static_cast<char>(pattern_value(x, y, 1)));
      dib.push_back(static_cast<char>(pattern_value(x, y, 0)));
      dib.push_back(static_cast<char>(x < size / 2 ? 255 : 0));
    }
  }
  dib.append(((size + 31) / 32) * 4 * size, '\0');
  std::string s;
  put_le16(s, 0);
  put_le16(s, 1);
  put_le16(s, 1);
  s.push_back(static_cast<char>(size & 0xff));
  s.push_back(static_cast<char>(size & 0xff));
  s.push_back(0);
  s.push_back(0);
  put_le16(s, 1);
  put_le16(s, 32);
  put_le32(s, static_cast<std::uint32_t>(dib.size()));
  put_le32(s, 22);
  return s + dib;
}

std::string make_ppm16(std::uint32_t width, std::uint32_t height) {
  std::string s =
      "P6\n# fixture\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < 3; ++c) {
        s.push_back(static_cast<char>(pattern_value(x, y, c)));
        s.push_back(static_cast<char>(pattern_value(x, y, c)));
      }
  return s;
}

std::string make_farbfeld(std::uint32_t width, std::uint32_t height) {
  std::string s = "farbfeld";
  put_be32(s, width);
  put_be32(s, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (unsigned c = 0; c < 4; ++c) {
        s.push_back(static_cast<char>(pattern_value(x, y, c)));
        s.push_back(static_cast<char>(pattern_value(x, y, c)));
      }
  return s;
}

std::string make_hdr(std::uint32_t width, std::uint32_t height) {
  std::string s = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                  std::to_string(width) + "\n";
  for (std::uint32_t i = 0; i < width * height; ++i) {
    s.push_back(static_cast<char>(128));  // 128 * 2^(129-136) = 1.0
    s.push_back(static_cast<char>(64));   // 0.5
    s.push_back(0);
    s.push_back(static_cast<char>(129));
  }
  return s;
}

std::string make_dds_dxt1(std::uint32_t width, std::uint32_t height) {
  std::string s = "DDS ";
  put_le32(s, 124);
  put_le32(s, 0x1007);
  put_le32(s, height);
  put_le32(s, width);
  for (int i = 0; i < 2; ++i) put_le32(s, 0);
  put_le32(s, 1);
  for (int i = 0; i < 11; ++i) put_le32(s, 0);
  put_le32(s, 32);
  put_le32(s, 0x4);
  s += "DXT1";
  for (int i = 0; i < 5; ++i) put_le32(s, 0);
  put_le32(s, 0x1000);
  for (int i = 0; i < 4; ++i) put_le32(s, 0);
  const std::uint32_t blocks = ((width + 3) / 4) * ((height + 3) / 4);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    put_le16(s, 0xf800);  // red
    put_le16(s, 0x001f);  // blue
    put_le32(s, 0);       // every texel colour 0
  }
  return s;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velmora::test
