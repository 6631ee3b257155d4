#include "client_core/games/png_reader.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace quorvan::client_core {
namespace {

// What the decoder reads from and allocates into. It outlives the decoding function, so nothing
// with a destructor is skipped when the decoder jumps back on an error.
struct Decoding {
  std::span<const std::uint8_t> input;
  std::size_t position = 0;
  std::size_t budget = 0;
  std::size_t used = 0;
  RgbaImage image;
  std::vector<png_bytep> rows;
};

// Every allocation carries its size in front of it, so the budget is given back on free.
png_voidp budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* d = static_cast<Decoding*>(png_get_mem_ptr(png));
  if (size > d->budget - d->used) return nullptr;  // libpng reports the failure itself
  auto* block = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  d->used += size;
  return block + 1;
}

void budget_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* d = static_cast<Decoding*>(png_get_mem_ptr(png));
  auto* block = static_cast<std::max_align_t*>(pointer) - 1;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  d->used -= size;
  std::free(block);
}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* d = static_cast<Decoding*>(png_get_io_ptr(png));
  if (length > d->input.size() - d->position) png_error(png, "truncated");
  std::memcpy(out, d->input.data() + d->position, length);
  d->position += length;
}

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Only plain values live here: the decoder may jump back into this frame.
bool decode(Decoding& d, const PngLimits& limits) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning,
                                             &d, budget_malloc, budget_free);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, limits.max_width, limits.max_height);
  png_set_chunk_malloc_max(png, limits.max_decoder_bytes);
  // Only the pixels are wanted: every chunk but the header, palette, transparency, data and end
  // is skipped unread, since the decoder allocates some of them (a suggested palette, say) at
  // whatever length they claim, before it finds the file is shorter.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_read_fn(png, &d, read_bytes);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width == 0 || height == 0 || width > limits.max_width || height > limits.max_height ||
      png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The pixels count against the budget too.
  const std::size_t pixels = static_cast<std::size_t>(width) * height * 4;
  if (pixels > d.budget - d.used) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  d.image.width = width;
  d.image.height = height;
  d.image.rgba.assign(pixels, 0);
  d.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) d.rows[y] = d.image.rgba.data() + y * width * 4;
  png_read_image(png, d.rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes, PngLimits limits) {
  Decoding d;
  d.input = bytes;
  d.budget = limits.max_decoder_bytes;
  if (!decode(d, limits)) return std::nullopt;
  return std::move(d.image);
}

}  // namespace quorvan::client_core
