/*
 * Moves RGBA pictures between memory and PNG files through libpng's simplified interface, and
 * measures how far two of them differ. Reading a file goes through the in-memory decoder, so both
 * ways in give four bytes per pixel and report libpng's own message on failure.
 */
#include "support/png_file.hpp"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quorvan::test {

base::Result<RgbaImage> decode_png(std::span<const std::uint8_t> file) {
  png_image image;
  // libpng expects the control structure zeroed with only the version set before a read begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    return base::fail(std::string("libpng: ") + image.message);
  }
  // The format is set after the header is read and before the size is computed: PNG_IMAGE_SIZE
  // depends on it, and the finishing call converts to it.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = std::string("libpng: ") + image.message;
    png_image_free(&image);
    return base::fail(message);
  }
  return out;
}

base::Result<RgbaImage> read_png(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("cannot read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return decode_png(bytes);
}

}  // namespace quorvan::test

namespace quorvan::test {

base::Status write_png(const std::filesystem::path& path, const RgbaImage& image) {
  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&out, path.c_str(), 0, image.rgba.data(), 0, nullptr) == 0) {
    return base::fail(std::string("libpng: ") + out.message);
  }
  return {};
}

double differing_share(const RgbaImage& a, const RgbaImage& b, int channel_tolerance) {
  // The empty case also keeps the division at the end away from zero.
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() ||
      a.rgba.empty()) {
    return 1.0;
  }
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    for (std::size_t c = 0; c < 4; ++c) {
      // The bound itself passes: at a tolerance of 48, values 100 and 148 agree while 100 and 149
      // differ. Leaving the loop counts a pixel once however many of its channels are off.
      if (std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]}) > channel_tolerance) {
        ++differing;
        break;
      }
    }
  }
  return static_cast<double>(differing) / static_cast<double>(a.rgba.size() / 4);
}

}  // namespace quorvan::test
