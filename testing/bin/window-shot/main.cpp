// window-shot: a screenshot of a window of the X display (DISPLAY) as a PNG file:
//
//   window-shot TITLE OUT.png
//
// The window is the mapped one titled TITLE (its WM_NAME), searched for through the whole window
// tree. Exit 0 with "window <id> <width>x<height>" on standard output; 1 when no such window is
// mapped, it is one colour throughout (nothing drawn yet) or the shot cannot be written (the
// reason on standard error); 2 bad arguments.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

int failed(const std::string& why) {
  std::fprintf(stderr, "window-shot: %s\n", why.c_str());
  return 1;
}

bool titled(Display* display, Window window, std::string_view title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
  const bool same = title == name;
  XFree(name);
  return same;
}

std::optional<Window> find_window(Display* display, Window under, std::string_view title) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, under, &attributes) != 0 &&
      attributes.map_state == IsViewable && titled(display, under, title)) {
    return under;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

bool write_png(const char* path, unsigned width, unsigned height,
               const std::vector<unsigned char>& rgb) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = png != nullptr && info != nullptr;
  if (ok && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < height; ++y) {
      png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * width * 3);
    }
    png_write_end(png, nullptr);
  } else {
    ok = false;
  }
  png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window-shot TITLE OUT.png\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return failed("no X display (DISPLAY)");
  const auto window = find_window(display, DefaultRootWindow(display), argv[1]);
  if (!window) {
    XCloseDisplay(display);
    return failed(std::string("no mapped window titled \"") + argv[1] + "\"");
  }
  XWindowAttributes attributes;
  XGetWindowAttributes(display, *window, &attributes);
  const auto width = static_cast<unsigned>(attributes.width);
  const auto height = static_cast<unsigned>(attributes.height);
  XImage* image = XGetImage(display, *window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(display);
    return failed("the window's image cannot be read");
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      unsigned char* at = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      at[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
      at[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
      at[2] = static_cast<unsigned char>(pixel & image->blue_mask);
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  // A window mapped but not drawn yet is one colour throughout.
  bool drawn = false;
  for (std::size_t i = 3; i < rgb.size() && !drawn; ++i) drawn = rgb[i] != rgb[i % 3];
  if (!drawn) return failed("the window shows nothing yet");
  if (!write_png(argv[2], width, height, rgb)) return failed(std::string("cannot write ") + argv[2]);
  std::printf("window 0x%lx %ux%u\n", *window, width, height);
  return 0;
}
