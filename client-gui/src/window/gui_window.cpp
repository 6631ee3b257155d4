#include "client_gui/window/gui_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "gl_entry_points.hpp"
#include "glyph_ground.hpp"
#include "platform/processes/window_list.hpp"

namespace quorvan::client_gui {
namespace {

// The few GL entry points used here besides the backend's own, taken from the context.
constexpr unsigned kGlColorBufferBit = 0x00004000;
constexpr unsigned kGlRgba = 0x1908;
constexpr unsigned kGlUnsignedByte = 0x1401;
constexpr unsigned kGlTexture2d = 0x0DE1;
constexpr unsigned kGlTextureMinFilter = 0x2801;
constexpr unsigned kGlTextureMagFilter = 0x2800;
constexpr int kGlLinear = 0x2601;
constexpr int kGlNearest = 0x2600;
constexpr unsigned kGlTextureWrapS = 0x2802;
constexpr unsigned kGlTextureWrapT = 0x2803;
constexpr int kGlClampToEdge = 0x812F;
constexpr unsigned kGlUnpackAlignment = 0x0CF5;
constexpr unsigned kGlPackAlignment = 0x0D05;
constexpr unsigned kGlBack = 0x0405;
constexpr unsigned kGlFramebuffer = 0x8D40;
constexpr unsigned kGlFramebufferBinding = 0x8CA6;
constexpr unsigned kGlColorAttachment0 = 0x8CE0;
constexpr unsigned kGlFramebufferComplete = 0x8CD5;
constexpr unsigned kGlReadFramebuffer = 0x8CA8;
constexpr unsigned kGlDrawFramebuffer = 0x8CA9;
constexpr unsigned kGlScissorTest = 0x0C11;
constexpr unsigned kGlBgra = 0x80E1;
constexpr unsigned kGlLowerLeft = 0x8CA1;
constexpr unsigned kGlUpperLeft = 0x8CA2;
constexpr unsigned kGlNegativeOneToOne = 0x935E;
struct Gl {
  void (*viewport)(int, int, int, int) = nullptr;
  void (*clear_color)(float, float, float, float) = nullptr;
  void (*clear)(unsigned) = nullptr;
  void (*read_buffer)(unsigned) = nullptr;
  void (*read_pixels)(int, int, int, int, unsigned, unsigned, void*) = nullptr;
  void (*pixel_store)(unsigned, int) = nullptr;
  void (*gen_textures)(int, unsigned*) = nullptr;
  void (*bind_texture)(unsigned, unsigned) = nullptr;
  void (*tex_parameter)(unsigned, unsigned, int) = nullptr;
  void (*tex_image)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*) = nullptr;
  void (*delete_textures)(int, const unsigned*) = nullptr;
  void (*get_integer)(unsigned, int*) = nullptr;
  void (*gen_framebuffers)(int, unsigned*) = nullptr;
  void (*bind_framebuffer)(unsigned, unsigned) = nullptr;
  void (*framebuffer_texture)(unsigned, unsigned, unsigned, unsigned, int) = nullptr;
  unsigned (*check_framebuffer_status)(unsigned) = nullptr;
  void (*delete_framebuffers)(int, const unsigned*) = nullptr;
  void (*blit_framebuffer)(int, int, int, int, int, int, int, int, unsigned, unsigned) = nullptr;
  void (*scissor)(int, int, int, int) = nullptr;
  void (*enable)(unsigned) = nullptr;
  void (*disable)(unsigned) = nullptr;
  int (*get_uniform_location)(unsigned, const char*) = nullptr;
  void (*uniform_matrix)(int, int, unsigned char, const float*) = nullptr;
  void (*clip_control)(unsigned, unsigned) = nullptr;
};

// Every character the views draw beyond ASCII: Latin-1 (é, ·, ±), the dashes, the bullet, the
// ellipsis, the single angle quote, the arrow and the box-drawing line.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x2022, 0x2022, 0x2026, 0x2026,
                                0x203A, 0x203A, 0x2192, 0x2192, 0x2500, 0x2500, 0};

constexpr const char* kFontFolder = "/usr/share/fonts/truetype/dejavu/";
const char* font_file(FontFace face) {
  switch (face) {
    case FontFace::sans_bold:
      return "DejaVuSans-Bold.ttf";
    case FontFace::mono:
      return "DejaVuSansMono.ttf";
    case FontFace::sans:
      break;
  }
  return "DejaVuSans.ttf";
}

std::atomic<std::vector<DrawnText>*> recording{nullptr};

// SIGTERM's one async-signal-safe act: a byte into the pipe of the window that watches for it.
std::atomic<int> session_end_pipe{-1};
void on_terminate_signal(int) {
  const int saved = errno;
  const int fd = session_end_pipe.load();
  if (fd >= 0) {
    const char end = 'E';
    (void)::write(fd, &end, 1);
  }
  errno = saved;
}

// A frame whose first primitive is one rectangle of one colour over the whole display (a
// full-window background) needs no shading for it: over the black the frame is cleared to, it
// leaves its colour times its alpha, which the clear writes instead, and the rectangle is dropped
// from the draw data. The software rasteriser then shades each pixel of the window once less.
std::array<float, 3> take_background_fill(ImDrawData& data) {
  constexpr std::array<float, 3> kBlack{0, 0, 0};
  if (data.CmdListsCount == 0) return kBlack;
  ImDrawList& list = *data.CmdLists[0];
  if (list.CmdBuffer.Size == 0) return kBlack;
  ImDrawCmd& cmd = list.CmdBuffer[0];
  const ImGuiIO& io = ImGui::GetIO();
  if (cmd.UserCallback != nullptr || cmd.ElemCount < 6 || cmd.TextureId != io.Fonts->TexID) {
    return kBlack;
  }
  const ImVec2 low = data.DisplayPos;
  const ImVec2 high(low.x + data.DisplaySize.x, low.y + data.DisplaySize.y);
  if (cmd.ClipRect.x > low.x || cmd.ClipRect.y > low.y || cmd.ClipRect.z < high.x ||
      cmd.ClipRect.w < high.y) {
    return kBlack;
  }
  // The rectangle as the draw list writes one: corners top-left, top-right, bottom-right,
  // bottom-left, as the triangles (0 1 2) and (0 2 3), sampling the atlas's white pixel.
  const ImDrawIdx* index = list.IdxBuffer.Data + cmd.IdxOffset;
  const unsigned first = index[0];
  const std::array<unsigned, 6> expected{first, first + 1, first + 2, first, first + 2, first + 3};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (index[i] != expected[i]) return kBlack;
  }
  if (cmd.VtxOffset + first + 4 > static_cast<unsigned>(list.VtxBuffer.Size)) return kBlack;
  const ImDrawVert* corner = list.VtxBuffer.Data + cmd.VtxOffset + first;
  for (int i = 0; i < 4; ++i) {
    if (corner[i].col != corner[0].col || corner[i].uv.x != io.Fonts->TexUvWhitePixel.x ||
        corner[i].uv.y != io.Fonts->TexUvWhitePixel.y) {
      return kBlack;
    }
  }
  if (corner[0].pos.x > low.x || corner[0].pos.y > low.y || corner[1].pos.x < high.x ||
      corner[1].pos.y != corner[0].pos.y || corner[2].pos.x != corner[1].pos.x ||
      corner[2].pos.y < high.y || corner[3].pos.x != corner[0].pos.x ||
      corner[3].pos.y != corner[2].pos.y) {
    return kBlack;
  }
  const ImVec4 colour = ImGui::ColorConvertU32ToFloat4(corner[0].col);
  cmd.IdxOffset += 6;
  cmd.ElemCount -= 6;
  return {colour.x * colour.w, colour.y * colour.w, colour.z * colour.w};
}

// The last frame is kept in a texture of the window's size, and each frame draws again only
// the tiles of it whose drawing changed. A pixel follows from the clear colour and, in order,
// the triangles that reach it, each with its scissor and its texture's contents; every tile
// keeps a digest of those that can reach it.
constexpr int kTileSize = 32;

// Pixel columns and rows from the top; right and bottom excluded.
struct PixelBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};
PixelBox intersect(PixelBox a, PixelBox b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}
PixelBox unite(PixelBox a, PixelBox b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

// A float as the backend's cast makes it, kept in range (far outside the window either way).
int to_int(float v) {
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, -1e7F, 1e7F));
}

// The scissor the OpenGL backend sets for a command, computed as it computes it.
PixelBox backend_scissor(const ImDrawCmd& cmd, const ImDrawData& data, int height) {
  const ImVec2 off = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  const ImVec2 low((cmd.ClipRect.x - off.x) * scale.x, (cmd.ClipRect.y - off.y) * scale.y);
  const ImVec2 high((cmd.ClipRect.z - off.x) * scale.x, (cmd.ClipRect.w - off.y) * scale.y);
  if (!(high.x > low.x) || !(high.y > low.y)) return {};
  const int x = to_int(low.x);
  const int w = to_int(high.x - low.x);
  const int y = to_int(static_cast<float>(height) - high.y);
  const int h = to_int(high.y - low.y);
  return {x, height - y - h, x + w, height - y};
}

// The pixels a triangle can reach: those whose centre lies in its bounding box, and one more on
// each side, within its scissor.
PixelBox triangle_box(const ImDrawVert& a, const ImDrawVert& b, const ImDrawVert& c,
                      const ImDrawData& data, PixelBox scissor) {
  const ImVec2 off = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  const float x0 = (std::min({a.pos.x, b.pos.x, c.pos.x}) - off.x) * scale.x;
  const float x1 = (std::max({a.pos.x, b.pos.x, c.pos.x}) - off.x) * scale.x;
  const float y0 = (std::min({a.pos.y, b.pos.y, c.pos.y}) - off.y) * scale.y;
  const float y1 = (std::max({a.pos.y, b.pos.y, c.pos.y}) - off.y) * scale.y;
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) {
    return scissor;
  }
  const PixelBox box{to_int(std::floor(x0)) - 1, to_int(std::floor(y0)) - 1,
                     to_int(std::ceil(x1)) + 1, to_int(std::ceil(y1)) + 1};
  return intersect(box, scissor);
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v * 0x9E3779B97F4A7C15ULL;
  h = (h << 27 | h >> 37) * 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}
std::uint64_t vertex_digest(std::uint64_t h, const ImDrawVert& v) {
  static_assert(sizeof(ImDrawVert) == 20);
  std::uint64_t words[3] = {};
  std::memcpy(words, &v, sizeof v);
  return mix(mix(mix(h, words[0]), words[1]), words[2]);
}

// The pixels of two triangles that make a plain rectangle of one colour as the draw list writes
// one (corners top-left, top-right, bottom-right, bottom-left, as (0 1 2) and (0 2 3)): those
// whose centres lie inside. None when they make anything else, or an edge lies on a row or a
// column of centres, where the renderer's rule for shared edges would choose.
std::optional<PixelBox> plain_rectangle(const ImDrawVert* v, const ImDrawIdx* index,
                                        ImVec2 white, ImVec2 origin) {
  const unsigned first = index[0];
  if (index[1] != first + 1 || index[2] != first + 2 || index[3] != first ||
      index[4] != first + 2 || index[5] != first + 3) {
    return std::nullopt;
  }
  const ImDrawVert* c = v + first;
  if (c[1].col != c[0].col || c[2].col != c[0].col || c[3].col != c[0].col ||
      c[1].pos.y != c[0].pos.y || c[2].pos.x != c[1].pos.x || c[3].pos.y != c[2].pos.y ||
      c[3].pos.x != c[0].pos.x || !(c[0].pos.x < c[1].pos.x) || !(c[0].pos.y < c[2].pos.y)) {
    return std::nullopt;
  }
  for (int i = 0; i < 4; ++i) {
    if (c[i].uv.x != white.x || c[i].uv.y != white.y) return std::nullopt;
  }
  const auto centre_edge = [](float x) {
    return std::fabs(x) > 1e6F || x - std::floor(x) == 0.5F;
  };
  if (centre_edge(c[0].pos.x) || centre_edge(c[1].pos.x) || centre_edge(c[0].pos.y) ||
      centre_edge(c[2].pos.y)) {
    return std::nullopt;
  }
  const auto first_centre = [](float x) { return to_int(std::floor(x + 0.5F)); };
  return PixelBox{first_centre(c[0].pos.x - origin.x), first_centre(c[0].pos.y - origin.y),
                  first_centre(c[1].pos.x - origin.x), first_centre(c[2].pos.y - origin.y)};
}

// The changed tiles as few rectangles: runs along each row of tiles, a run joined to the one
// above it when both span the same columns. Past 16 rectangles, their bounding one.
std::vector<PixelBox> changed_areas(const std::vector<std::uint64_t>& before,
                                    const std::vector<std::uint64_t>& now, int columns, int rows,
                                    int width, int height) {
  std::vector<PixelBox> runs;  // in tiles
  std::vector<std::size_t> open;  // runs that end at the row above
  for (int row = 0; row < rows; ++row) {
    std::vector<std::size_t> reached;
    for (int column = 0; column < columns;) {
      const auto at = static_cast<std::size_t>(row * columns + column);
      if (before[at] == now[at]) {
        ++column;
        continue;
      }
      int end = column;
      while (end < columns && before[static_cast<std::size_t>(row * columns + end)] !=
                                  now[static_cast<std::size_t>(row * columns + end)]) {
        ++end;
      }
      const auto joined = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
        return runs[i].left == column && runs[i].right == end;
      });
      if (joined != open.end()) {
        runs[*joined].bottom = row + 1;
        reached.push_back(*joined);
      } else {
        runs.push_back({column, row, end, row + 1});
        reached.push_back(runs.size() - 1);
      }
      column = end;
    }
    open = std::move(reached);
  }
  if (runs.size() > 16) {
    PixelBox all;
    for (const auto& run : runs) all = unite(all, run);
    runs = {all};
  }
  for (auto& run : runs) {
    run = {run.left * kTileSize, run.top * kTileSize, std::min(run.right * kTileSize, width),
           std::min(run.bottom * kTileSize, height)};
  }
  return runs;
}

// The software renderer takes each frame's memory anew (its bins, a copy of its whole state for
// each change of it) and frees it all once the frame is drawn. The C library hands freed memory
// back to the kernel past a threshold it moves by itself, as large blocks come and go: in some
// stretches of frames megabytes were handed back every frame and faulted in again, page by page,
// inside the next frame's draws. Fixed thresholds keep that much free memory for the next frame,
// and the frame's large buffers off mappings of their own.
void keep_frame_memory() {
  constexpr int kMappedFrom = 16 << 20;
  constexpr int kKeptFree = 32 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

// The GL driver libraries the context loaded stay loaded for the process's life: a window
// opened again finds them ready, and what they keep is still named by its library.
void pin_loaded_libraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (!name.empty()) static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &names);
  for (const auto& name : names) {
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
      ::dlclose(handle);
    }
  }
}

}  // namespace

struct RepaintRequest::State {
  std::mutex mutex;
  bool open = true;
  std::atomic<bool> pending{false};
};

void RepaintRequest::operator()() const {
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->pending = true;
  // glfwPostEmptyEvent may be called from any thread while the toolkit is initialised.
  if (state->open) glfwPostEmptyEvent();
}

void record_drawn_text(std::string_view text, bool enabled) {
  if (auto* list = recording.load()) {
    ImVec2 min = ImGui::GetItemRectMin();
    ImVec2 max = ImGui::GetItemRectMax();
    list->push_back({std::string(text), enabled, min.x, min.y, max.x, max.y});
  }
}

struct GuiWindow::Impl {
  GLFWwindow* window = nullptr;
  ImGuiContext* context = nullptr;
  Gl gl;
  RepaintRequest repaint;
  std::uint64_t frames = 0;
  bool close = false;
  bool close_pressed = false;
  std::optional<std::chrono::steady_clock::time_point> repaint_at;
  // Where the pointer was at the last frame, to tell a frame whose pointer moved.
  ImVec2 pointer_before{-FLT_MAX, -FLT_MAX};
  // The pointer's moves and button changes in the order the display sent them. The toolkit's
  // backend sees one pointer position a frame, read when the frame starts, so a press and release
  // that came in one batch with a move away would land where the pointer ended: each frame takes
  // the events up to and including the next button change, at the position they leave.
  struct PointerEvent {
    ImVec2 at;
    int button = -1;  // -1 for a move
    bool down = false;
  };
  std::deque<PointerEvent> pointer_events;
  std::optional<ImVec2> pointer_at;  // where the last taken move left the pointer
  std::array<bool, 5> buttons_down{};

  // True when events are left for the next frame.
  bool take_pointer_step(ImGuiIO& io) {
    if (pointer_events.empty()) return false;
    while (!pointer_events.empty()) {
      const PointerEvent event = pointer_events.front();
      pointer_events.pop_front();
      if (event.button < 0) {
        pointer_at = event.at;
        continue;
      }
      if (static_cast<std::size_t>(event.button) < buttons_down.size()) {
        buttons_down[static_cast<std::size_t>(event.button)] = event.down;
      }
      break;
    }
    if (pointer_at) io.MousePos = *pointer_at;
    for (std::size_t i = 0; i < buttons_down.size(); ++i) io.MouseDown[i] = buttons_down[i];
    return !pointer_events.empty();
  }
  std::map<std::pair<FontFace, float>, ImFont*> fonts;
  std::map<std::string, GuiTexture, std::less<>> textures;
  std::optional<SynthesisedInput> input;
  std::vector<int> held_keys;  // pressed by the last synthesised input
  bool record = false;
  bool capture = false;
  GuiWindow::Capture captured;
  std::vector<DrawnText> drawn;
  std::vector<DrawnText> recorded;
  std::unique_ptr<platform::WindowListEntry> listing;

  // The kept frame: its texture and framebuffer, what drew each tile of it, and its clear colour.
  unsigned store_framebuffer = 0;
  unsigned store_texture = 0;
  int store_width = 0;
  int store_height = 0;
  bool store_failed = false;  // the renderer cannot keep one: frames are drawn whole
  bool store_valid = false;
  std::array<float, 3> store_background{};
  std::vector<std::uint64_t> tile_digests;
  std::vector<std::uint64_t> next_digests;
  std::vector<PixelBox> command_scissors;
  std::vector<PixelBox> command_boxes;
  std::vector<std::unique_ptr<ImDrawList>> partial_lists;
  std::vector<GuiWindow::PixelArea> redrawn;
  // The plain rectangles this frame's draw fills as clears, each a command's callback's data.
  struct RectangleClear {
    Impl* impl = nullptr;
    PixelBox box;
    ImU32 colour = 0;
  };
  std::deque<RectangleClear> rectangle_clears;
  // Textures every texel of which is opaque: a command that samples one is drawn without
  // blending, which the software renderer shades without reading the pixels beneath.
  std::set<unsigned> opaque_textures;
  // Glyphs drawn opaque over a plain ground: the program, and a texture name without texels for
  // each ground asked for, which a command names to have its glyphs drawn so over that ground.
  std::unique_ptr<GlyphGround> glyph_ground;
  struct GlyphGroundName {
    Impl* impl = nullptr;
    ImU32 ground = 0;
  };
  std::map<unsigned, GlyphGroundName> glyph_grounds;  // by texture name
  // Contents change under a texture's name when it is drawn into or uploaded again.
  std::map<unsigned, std::uint64_t> texture_versions;
  std::uint64_t next_texture_version = 1;

  void texture_changed(unsigned id) { texture_versions[id] = next_texture_version++; }
  std::uint64_t texture_version(unsigned id) const {
    auto it = texture_versions.find(id);
    return it == texture_versions.end() ? 0 : it->second;
  }

  void release_store() {
    if (store_framebuffer != 0) gl.delete_framebuffers(1, &store_framebuffer);
    if (store_texture != 0) gl.delete_textures(1, &store_texture);
    store_framebuffer = store_texture = 0;
    store_width = store_height = 0;
    store_valid = false;
  }

  bool ensure_store(int width, int height) {
    if (store_failed) return false;
    if (store_framebuffer != 0 && store_width == width && store_height == height) return true;
    release_store();
    if (!gl.gen_framebuffers || !gl.bind_framebuffer || !gl.framebuffer_texture ||
        !gl.check_framebuffer_status || !gl.delete_framebuffers || !gl.blit_framebuffer ||
        !gl.scissor || !gl.enable || !gl.disable || !gl.get_uniform_location ||
        !gl.uniform_matrix) {
      store_failed = true;
      return false;
    }
    gl.gen_textures(1, &store_texture);
    gl.bind_texture(kGlTexture2d, store_texture);
    gl.tex_parameter(kGlTexture2d, kGlTextureMinFilter, kGlNearest);
    gl.tex_parameter(kGlTexture2d, kGlTextureMagFilter, kGlNearest);
    // Unsized and given in blue-green-red order, the software renderer keeps it in the order of
    // the window's buffer, and copies it to the window as a plain copy of memory.
    gl.tex_image(kGlTexture2d, 0, static_cast<int>(kGlRgba), width, height, 0, kGlBgra,
                 kGlUnsignedByte, nullptr);
    gl.gen_framebuffers(1, &store_framebuffer);
    gl.bind_framebuffer(kGlFramebuffer, store_framebuffer);
    gl.framebuffer_texture(kGlFramebuffer, kGlColorAttachment0, kGlTexture2d, store_texture, 0);
    const bool complete = gl.check_framebuffer_status(kGlFramebuffer) == kGlFramebufferComplete;
    gl.bind_framebuffer(kGlFramebuffer, 0);
    if (!complete) {
      release_store();
      store_failed = true;
      return false;
    }
    store_width = width;
    store_height = height;
    return true;
  }

  // Draws the frame into the kept one, only its changed tiles when it can, and copies it to the
  // window's back buffer; false when the renderer cannot keep a frame.
  bool draw_kept_frame(ImDrawData& data, std::array<float, 3> background, int width, int height) {
    if (width <= 0 || height <= 0 || !ensure_store(width, height)) return false;
    const int columns = (width + kTileSize - 1) / kTileSize;
    const int rows = (height + kTileSize - 1) / kTileSize;
    const PixelBox whole{0, 0, width, height};
    next_digests.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
    command_scissors.clear();
    command_boxes.clear();
    bool callbacks = false;
    for (int n = 0; n < data.CmdListsCount; ++n) {
      const ImDrawList& list = *data.CmdLists[n];
      for (const ImDrawCmd& cmd : list.CmdBuffer) {
        PixelBox reached;
        const PixelBox scissor = intersect(backend_scissor(cmd, data, height), whole);
        command_scissors.push_back(scissor);
        if (cmd.UserCallback != nullptr) callbacks = true;
        if (cmd.UserCallback == nullptr && !scissor.empty()) {
          const auto texture = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
          std::uint64_t state = mix(mix(0, texture), texture_version(texture));
          state = mix(mix(state, static_cast<std::uint32_t>(scissor.left) |
                                     static_cast<std::uint64_t>(static_cast<std::uint32_t>(scissor.top)) << 32),
                      static_cast<std::uint32_t>(scissor.right) |
                          static_cast<std::uint64_t>(static_cast<std::uint32_t>(scissor.bottom)) << 32);
          const ImDrawIdx* index = list.IdxBuffer.Data + cmd.IdxOffset;
          const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
          for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
            const ImDrawVert& a = vertices[index[i]];
            const ImDrawVert& b = vertices[index[i + 1]];
            const ImDrawVert& c = vertices[index[i + 2]];
            const PixelBox box = triangle_box(a, b, c, data, scissor);
            if (box.empty()) continue;
            reached = unite(reached, box);
            const std::uint64_t digest = vertex_digest(vertex_digest(vertex_digest(state, a), b), c);
            for (int row = box.top / kTileSize; row <= (box.bottom - 1) / kTileSize; ++row) {
              for (int column = box.left / kTileSize; column <= (box.right - 1) / kTileSize;
                   ++column) {
                auto& tile = next_digests[static_cast<std::size_t>(row * columns + column)];
                tile = mix(tile, digest);
              }
            }
          }
        }
        command_boxes.push_back(reached);
      }
    }
    const ImVec2 off = data.DisplayPos;
    // The kept frame is drawn with scissors from whole pixels, which needs the display at whole
    // pixels; anything else is drawn straight into the window.
    if (callbacks || data.FramebufferScale.x != 1 || data.FramebufferScale.y != 1 ||
        data.DisplaySize.x != static_cast<float>(width) ||
        data.DisplaySize.y != static_cast<float>(height) || std::floor(off.x) != off.x ||
        std::floor(off.y) != off.y || std::fabs(off.x) > 1e6F || std::fabs(off.y) > 1e6F) {
      store_valid = false;
      return false;
    }
    const bool partial = store_valid && background == store_background &&
                         tile_digests.size() == next_digests.size();
    const std::vector<PixelBox> areas =
        partial ? changed_areas(tile_digests, next_digests, columns, rows, width, height)
                : std::vector<PixelBox>{whole};
    tile_digests.swap(next_digests);
    store_valid = true;
    store_background = background;

    // The kept frame holds its rows top first, as the window's buffer holds them, so that it
    // is drawn as the window would be and copied to it row for row.
    gl.bind_framebuffer(kGlFramebuffer, store_framebuffer);
    gl.viewport(0, 0, width, height);
    gl.clear_color(background[0], background[1], background[2], 1.0F);
    gl.enable(kGlScissorTest);
    for (const auto& area : areas) {
      gl.scissor(area.left, area.top, area.right - area.left, area.bottom - area.top);
      gl.clear(kGlColorBufferBit);
    }
    gl.disable(kGlScissorTest);
    if (!areas.empty()) draw_areas(data, areas);
    redrawn.clear();
    for (const auto& area : areas) redrawn.push_back({area.left, area.top, area.right, area.bottom});
    // The window's back buffer holds nothing of the last frame: it takes the whole kept one.
    gl.bind_framebuffer(kGlReadFramebuffer, store_framebuffer);
    gl.bind_framebuffer(kGlDrawFramebuffer, 0);
    gl.blit_framebuffer(0, height, width, 0, 0, 0, width, height, kGlColorBufferBit,
                        static_cast<unsigned>(kGlNearest));
    gl.bind_framebuffer(kGlFramebuffer, 0);
    return true;
  }

  // The backend's projection with top and bottom exchanged, set by the first command of a
  // kept frame's draw.
  std::array<float, 16> top_first_projection{};
  bool clip_origin_settable = false;
  static void project_top_first(const ImDrawList*, const ImDrawCmd* cmd) {
    auto& impl = *static_cast<Impl*>(cmd->UserCallbackData);
    int program = 0;
    impl.gl.get_integer(kGlCurrentProgram, &program);
    const int at = impl.gl.get_uniform_location(static_cast<unsigned>(program), "ProjMtx");
    impl.gl.uniform_matrix(at, 1, 0, impl.top_first_projection.data());
  }

  static void clear_rectangle(const ImDrawList*, const ImDrawCmd* cmd) {
    const auto& clear = *static_cast<const RectangleClear*>(cmd->UserCallbackData);
    const ImVec4 colour = ImGui::ColorConvertU32ToFloat4(clear.colour);
    const Gl& gl = clear.impl->gl;
    // The kept frame's scissor counts rows from the top; the next draw sets its own.
    gl.scissor(clear.box.left, clear.box.top, clear.box.right - clear.box.left,
               clear.box.bottom - clear.box.top);
    gl.clear_color(colour.x, colour.y, colour.z, colour.w);
    gl.clear(kGlColorBufferBit);
  }
  // How the renderer is set for a frame's draws, in their order: the backend's program blending,
  // or not blending, or the glyph ground's program over one ground (not blending either). For
  // each draw whose state differs from the draw before, the software renderer copies its whole
  // fragment state, some 33 KB, into memory of the frame's own, whatever the draw's size. So the
  // state changes only where a draw needs another: opaque triangles (opaque vertex colours over an
  // opaque texture or the atlas's white pixel) come out the same under each, and are drawn as the
  // draw before left the renderer.
  struct DrawMode {
    enum class Kind : std::uint8_t { blended, unblended, ground };
    Kind kind = Kind::blended;
    ImU32 ground = 0;  // under `ground`'s glyphs
    friend bool operator==(const DrawMode&, const DrawMode&) = default;
  };
  struct ModeChange {
    Impl* impl = nullptr;
    DrawMode from;
    DrawMode to;
  };
  std::deque<ModeChange> mode_changes;  // the frame's, each a command's callback's data
  DrawMode appended_mode;  // as the commands appended so far leave the renderer
  std::size_t last_mode_changes = 0;

  static void change_mode(const ImDrawList*, const ImDrawCmd* cmd) {
    const auto& change = *static_cast<const ModeChange*>(cmd->UserCallbackData);
    Impl& impl = *change.impl;
    // The ground's program takes over from the backend's, blending: back to that first.
    if (change.from.kind == DrawMode::Kind::ground) impl.glyph_ground->end();
    if (change.from.kind == DrawMode::Kind::unblended) impl.gl.enable(kGlBlend);
    if (change.to.kind == DrawMode::Kind::ground) {
      const ImVec4 c = ImGui::ColorConvertU32ToFloat4(change.to.ground);
      impl.glyph_ground->begin({c.x, c.y, c.z, c.w});
    } else if (change.to.kind == DrawMode::Kind::unblended) {
      impl.gl.disable(kGlBlend);
    }
  }
  void begin_mode_changes() {
    mode_changes.clear();
    appended_mode = {};
    last_mode_changes = 0;  // a frame that draws nothing changes nothing
  }
  // Appends to `out` a change to `to`, unless the commands before leave the renderer so.
  void change_to(ImVector<ImDrawCmd>& out, DrawMode to, unsigned idx_offset) {
    if (to == appended_mode) return;
    mode_changes.push_back({this, appended_mode, to});
    ImDrawCmd change;
    change.UserCallback = &change_mode;
    change.UserCallbackData = &mode_changes.back();
    change.IdxOffset = idx_offset;
    out.push_back(change);
    appended_mode = to;
  }
  // The backend's own state again after the frame's last draw.
  void end_mode_changes(ImDrawList& last) {
    change_to(last.CmdBuffer, {}, static_cast<unsigned>(last.IdxBuffer.Size));
    last_mode_changes = mode_changes.size();
  }
  // Appends a command that names a glyph ground as the atlas's glyphs drawn with the ground's
  // program; false, appending nothing, for any other.
  bool append_glyph_run(ImVector<ImDrawCmd>& out, const ImDrawCmd& cmd) {
    if (cmd.UserCallback != nullptr || glyph_grounds.empty()) return false;
    const auto texture = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
    const auto found = glyph_grounds.find(texture);
    if (found == glyph_grounds.end()) return false;
    change_to(out, {DrawMode::Kind::ground, found->second.ground}, cmd.IdxOffset);
    ImDrawCmd run = cmd;
    run.TextureId = ImGui::GetIO().Fonts->TexID;
    out.push_back(run);
    return true;
  }
  // The frame's glyph runs over grounds made draws of the ground's program, for the backend.
  void expand_glyph_runs(ImDrawData& data) {
    begin_mode_changes();
    if (glyph_grounds.empty()) return;
    ImDrawList* last = nullptr;
    for (int n = 0; n < data.CmdListsCount; ++n) {
      ImDrawList& list = *data.CmdLists[n];
      ImVector<ImDrawCmd> commands;
      for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (append_glyph_run(commands, cmd)) continue;
        change_to(commands, {}, cmd.IdxOffset);
        commands.push_back(cmd);
      }
      list.CmdBuffer.swap(commands);
      if (list.CmdBuffer.Size > 0) last = &list;
    }
    if (last != nullptr) end_mode_changes(*last);
  }
  // Appends `cmd`, whose indices `part` holds, as runs of its triangles in their order: a run of
  // opaque ones that covers enough pixels to be worth a draw of its own is drawn without blending,
  // which would leave each of its pixels as drawn (the software renderer then reads nothing
  // beneath), and its plain rectangles big enough are filled as clears within `reach`; the rest
  // is drawn blending, but for opaque triangles alone, drawn as the renderer is left.
  void append_command(ImDrawList& part, const ImDrawCmd& cmd, const ImDrawVert* vertices,
                      PixelBox reach, ImVec2 origin) {
    constexpr float kOwnDrawPixels = 4096;
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const auto texture = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
    const bool opaque_texture = opaque_textures.contains(texture);
    if (append_glyph_run(part.CmdBuffer, cmd)) return;
    if (!opaque_texture && cmd.TextureId != atlas.TexID) {
      change_to(part.CmdBuffer, {}, cmd.IdxOffset);
      part.CmdBuffer.push_back(cmd);
      return;
    }
    const auto opaque = [&](ImDrawIdx i) {
      const ImDrawVert& v = vertices[i];
      return (v.col & IM_COL32_A_MASK) == IM_COL32_A_MASK &&
             (opaque_texture || (v.uv.x == atlas.TexUvWhitePixel.x && v.uv.y == atlas.TexUvWhitePixel.y));
    };
    const ImDrawIdx* index = part.IdxBuffer.Data + cmd.IdxOffset;
    const auto emit = [&](unsigned from, unsigned to, bool all_opaque) {
      if (to <= from) return;
      ImDrawCmd run = cmd;
      run.IdxOffset = cmd.IdxOffset + from;
      run.ElemCount = to - from;
      if (!all_opaque) change_to(part.CmdBuffer, {}, run.IdxOffset);
      part.CmdBuffer.push_back(run);
    };
    // An opaque run, its plain rectangles big enough filled as clears within `reach`. The
    // ground's program does not blend either: it is kept.
    const auto emit_opaque = [&](unsigned from, unsigned to) {
      if (appended_mode.kind == DrawMode::Kind::blended) {
        change_to(part.CmdBuffer, {DrawMode::Kind::unblended, 0}, cmd.IdxOffset + from);
      }
      unsigned drawn_from = from;
      for (unsigned t = from; t + 5 < to;) {
        const auto box = plain_rectangle(vertices, index + t, atlas.TexUvWhitePixel, origin);
        const PixelBox cleared = box ? intersect(*box, reach) : PixelBox{};
        if (!box || cleared.empty() ||
            static_cast<float>((box->right - box->left) * (box->bottom - box->top)) < kOwnDrawPixels) {
          t += 3;
          continue;
        }
        emit(drawn_from, t, true);
        rectangle_clears.push_back({this, cleared, vertices[index[t]].col});
        ImDrawCmd clear;
        clear.UserCallback = &clear_rectangle;
        clear.UserCallbackData = &rectangle_clears.back();
        clear.IdxOffset = cmd.IdxOffset + t;
        part.CmdBuffer.push_back(clear);
        t += 6;
        drawn_from = t;
      }
      emit(drawn_from, to, true);
    };
    unsigned blended_from = 0;
    bool blended_opaque = true;  // every triangle from `blended_from` on, so far, is opaque
    for (unsigned t = 0; t + 2 < cmd.ElemCount;) {
      unsigned end = t;
      float pixels = 0;
      while (end + 2 < cmd.ElemCount && opaque(index[end]) && opaque(index[end + 1]) &&
             opaque(index[end + 2])) {
        const ImVec2 a = vertices[index[end]].pos;
        const ImVec2 b = vertices[index[end + 1]].pos;
        const ImVec2 c = vertices[index[end + 2]].pos;
        pixels += std::fabs((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2;
        end += 3;
      }
      if (pixels >= kOwnDrawPixels) {
        emit(blended_from, t, blended_opaque);
        emit_opaque(t, end);
        blended_from = end;
        blended_opaque = true;
      } else if (end == t) {
        blended_opaque = false;
      }
      t = end > t ? end : t + 3;
    }
    emit(blended_from, cmd.ElemCount, blended_opaque);
  }

  // Draws, within each area, every triangle that can reach it, in the frame's order.
  void draw_areas(ImDrawData& data, const std::vector<PixelBox>& areas) {
    rectangle_clears.clear();
    begin_mode_changes();
    const ImVec2 off = data.DisplayPos;
    const int height = static_cast<int>(data.DisplaySize.y);
    while (partial_lists.size() < static_cast<std::size_t>(data.CmdListsCount)) {
      partial_lists.push_back(std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData()));
    }
    std::vector<ImDrawList*> lists;
    std::vector<ImDrawList*> sources;
    std::size_t first_command = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
      ImDrawList& source = *data.CmdLists[n];
      ImDrawList& part = *partial_lists[static_cast<std::size_t>(n)];
      part.CmdBuffer.resize(0);
      part.IdxBuffer.resize(0);
      for (const auto& area : areas) {
        for (int i = 0; i < source.CmdBuffer.Size; ++i) {
          const ImDrawCmd& cmd = source.CmdBuffer[i];
          const std::size_t at = first_command + static_cast<std::size_t>(i);
          const PixelBox reach = intersect(command_scissors[at], area);
          if (reach.empty() || intersect(command_boxes[at], reach).empty()) continue;
          ImDrawCmd out = cmd;
          // The backend's scissor of this rectangle is `reach` counted from the top.
          out.ClipRect = ImVec4(static_cast<float>(reach.left) + off.x,
                                static_cast<float>(height - reach.bottom) + off.y,
                                static_cast<float>(reach.right) + off.x,
                                static_cast<float>(height - reach.top) + off.y);
          out.IdxOffset = static_cast<unsigned>(part.IdxBuffer.Size);
          out.ElemCount = 0;
          const ImDrawIdx* index = source.IdxBuffer.Data + cmd.IdxOffset;
          const ImDrawVert* vertices = source.VtxBuffer.Data + cmd.VtxOffset;
          for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
            const PixelBox box = triangle_box(vertices[index[t]], vertices[index[t + 1]],
                                              vertices[index[t + 2]], data, command_scissors[at]);
            if (intersect(box, reach).empty()) continue;
            part.IdxBuffer.push_back(index[t]);
            part.IdxBuffer.push_back(index[t + 1]);
            part.IdxBuffer.push_back(index[t + 2]);
            out.ElemCount += 3;
          }
          if (out.ElemCount > 0) append_command(part, out, vertices, reach, off);
        }
      }
      first_command += static_cast<std::size_t>(source.CmdBuffer.Size);
      if (part.CmdBuffer.Size == 0) continue;
      // The part draws from the frame's own vertices, lent for the draw.
      part.VtxBuffer.swap(source.VtxBuffer);
      lists.push_back(&part);
      sources.push_back(&source);
    }
    if (lists.empty()) return;
    end_mode_changes(*lists.back());
    // With the clip origin at the upper left, the renderer counts rows from the top as it does
    // in the window's buffer, so the frame comes out as the window would draw it; the
    // projection keeps the top up. Without it, the projection turns the frame over.
    const bool upper_left = clip_origin_settable;
    const float l = off.x;
    const float r = off.x + data.DisplaySize.x;
    const float t = upper_left ? off.y : off.y + data.DisplaySize.y;
    const float b = upper_left ? off.y + data.DisplaySize.y : off.y;
    top_first_projection = {2.0F / (r - l), 0, 0, 0, 0, 2.0F / (t - b), 0, 0, 0, 0, -1, 0,
                            (r + l) / (l - r), (t + b) / (b - t), 0, 1};
    ImDrawCmd project;
    project.UserCallback = &project_top_first;
    project.UserCallbackData = this;
    lists.front()->CmdBuffer.push_front(project);
    ImDrawData partial_data;
    partial_data.Valid = true;
    partial_data.CmdLists = lists.data();
    partial_data.CmdListsCount = static_cast<int>(lists.size());
    for (ImDrawList* list : lists) {
      partial_data.TotalVtxCount += list->VtxBuffer.Size;
      partial_data.TotalIdxCount += list->IdxBuffer.Size;
    }
    partial_data.DisplayPos = data.DisplayPos;
    partial_data.DisplaySize = data.DisplaySize;
    partial_data.FramebufferScale = data.FramebufferScale;
    if (upper_left) gl.clip_control(kGlUpperLeft, kGlNegativeOneToOne);
    ImGui_ImplOpenGL3_RenderDrawData(&partial_data);
    if (upper_left) gl.clip_control(kGlLowerLeft, kGlNegativeOneToOne);
    for (std::size_t i = 0; i < lists.size(); ++i) lists[i]->VtxBuffer.swap(sources[i]->VtxBuffer);
  }

  // Messages of the window list, handed from its thread to the window's.
  std::mutex messages_mutex;
  std::condition_variable messages_done;
  std::deque<platform::WindowMessage> messages;
  std::uint64_t messages_taken = 0;
  std::uint64_t messages_handled = 0;
  bool closing = false;

  // The session's end: reported by the signal watcher's thread or the window list, acted on by
  // the window thread between frames.
  std::function<void()> session_ended;
  std::atomic<bool> session_end_reported{false};
  int signal_pipe[2] = {-1, -1};
  std::thread signal_watcher;

  void report_session_end() {
    session_end_reported = true;
    repaint();
  }

  void watch_signals() {
    for (;;) {
      pollfd fd{signal_pipe[0], POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char byte = 0;
      if (::read(signal_pipe[0], &byte, 1) != 1 || byte != 'E') return;
      report_session_end();
    }
  }

  void stop_watching_signals() {
    if (!signal_watcher.joinable()) return;
    int expected = signal_pipe[1];
    // Once no window watches, SIGTERM ends the process as it did before.
    if (session_end_pipe.compare_exchange_strong(expected, -1)) ::signal(SIGTERM, SIG_DFL);
    const char stop = 'S';
    (void)::write(signal_pipe[1], &stop, 1);
    signal_watcher.join();
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
  }

  bool deliver(platform::WindowMessage message) {
    // The session may always end: the question needs nothing of the window thread.
    if (message == platform::WindowMessage::query_end_session) return true;
    if (message == platform::WindowMessage::end_session) {
      report_session_end();
      return true;
    }
    std::unique_lock lock(messages_mutex);
    if (closing) return false;
    messages.push_back(message);
    std::uint64_t mine = messages_taken + messages.size();
    repaint();
    messages_done.wait(lock, [&] { return closing || messages_handled >= mine; });
    return messages_handled >= mine;
  }

  void handle_messages(GuiWindow& owner) {
    std::deque<platform::WindowMessage> taken;
    {
      std::lock_guard lock(messages_mutex);
      taken.swap(messages);
      messages_taken += taken.size();
    }
    for (platform::WindowMessage message : taken) {
      if (message == platform::WindowMessage::restore) owner.restore_and_focus();
      if (message == platform::WindowMessage::close) owner.request_close();
    }
    {
      std::lock_guard lock(messages_mutex);
      messages_handled += taken.size();
    }
    messages_done.notify_all();
  }

  ~Impl() {
    stop_watching_signals();
    {
      std::lock_guard lock(messages_mutex);
      closing = true;
    }
    messages_done.notify_all();
    listing.reset();
    if (repaint.state) {
      std::lock_guard lock(repaint.state->mutex);
      repaint.state->open = false;
    }
    for (auto& [name, texture] : textures) {
      auto id = static_cast<unsigned>(texture.id);
      if (gl.delete_textures) gl.delete_textures(1, &id);
    }
    glyph_ground.reset();
    for (const auto& [name, ground] : glyph_grounds) {
      if (gl.delete_textures) gl.delete_textures(1, &name);
    }
    if (context) release_store();
    partial_lists.clear();
    if (context) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      ImGui::DestroyContext(context);
    }
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
  }
};

GuiWindow::GuiWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GuiWindow::~GuiWindow() = default;

base::Result<std::unique_ptr<GuiWindow>> GuiWindow::open(const GuiWindowOptions& options) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return base::fail("no desktop display available");
  if (glfwInit() != GLFW_TRUE) {
    const char* text = nullptr;
    glfwGetError(&text);
    return base::fail(std::string("the window toolkit cannot start: ") +
                      (text ? text : "unknown error"));
  }
  auto impl = std::make_unique<Impl>();
  impl->repaint.state = std::make_shared<RepaintRequest::State>();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  impl->window =
      glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (impl->window == nullptr) {
    const char* text = nullptr;
    glfwGetError(&text);
    return base::fail(std::string("the window cannot be opened: ") +
                      (text ? text : "unknown error"));
  }
  glfwSetWindowSizeLimits(impl->window, options.min_width, options.min_height, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  if (options.icon_rgba.size() == 32 * 32 * 4) {
    std::vector<unsigned char> pixels(options.icon_rgba.begin(), options.icon_rgba.end());
    GLFWimage icon{32, 32, pixels.data()};
    glfwSetWindowIcon(impl->window, 1, &icon);
  }
  glfwMakeContextCurrent(impl->window);
  pin_loaded_libraries();
  keep_frame_memory();
  glfwSwapInterval(0);
  Gl& gl = impl->gl;
  load_gl(gl.viewport, "glViewport");
  load_gl(gl.clear_color, "glClearColor");
  load_gl(gl.clear, "glClear");
  load_gl(gl.read_buffer, "glReadBuffer");
  load_gl(gl.read_pixels, "glReadPixels");
  load_gl(gl.pixel_store, "glPixelStorei");
  load_gl(gl.gen_textures, "glGenTextures");
  load_gl(gl.bind_texture, "glBindTexture");
  load_gl(gl.tex_parameter, "glTexParameteri");
  load_gl(gl.tex_image, "glTexImage2D");
  load_gl(gl.delete_textures, "glDeleteTextures");
  load_gl(gl.get_integer, "glGetIntegerv");
  load_gl(gl.gen_framebuffers, "glGenFramebuffers");
  load_gl(gl.bind_framebuffer, "glBindFramebuffer");
  load_gl(gl.framebuffer_texture, "glFramebufferTexture2D");
  load_gl(gl.check_framebuffer_status, "glCheckFramebufferStatus");
  load_gl(gl.delete_framebuffers, "glDeleteFramebuffers");
  load_gl(gl.blit_framebuffer, "glBlitFramebuffer");
  load_gl(gl.scissor, "glScissor");
  load_gl(gl.enable, "glEnable");
  load_gl(gl.disable, "glDisable");
  load_gl(gl.get_uniform_location, "glGetUniformLocation");
  load_gl(gl.uniform_matrix, "glUniformMatrix4fv");
  load_gl(gl.clip_control, "glClipControl");
  if (!gl.viewport || !gl.clear || !gl.read_pixels || !gl.tex_image) {
    return base::fail("the window's renderer lacks OpenGL 3");
  }
  impl->clip_origin_settable =
      gl.clip_control != nullptr && glfwExtensionSupported("GL_ARB_clip_control") == GLFW_TRUE;

  IMGUI_CHECKVERSION();
  impl->context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the window keeps no layout file of its own
  for (FontFace face : {FontFace::sans, FontFace::sans_bold, FontFace::mono}) {
    std::string path = std::string(kFontFolder) + font_file(face);
    for (float size : options.font_sizes) {
      ImFont* font = io.Fonts->AddFontFromFileTTF(path.c_str(), size, nullptr, kGlyphRanges);
      if (font == nullptr) return base::fail("the font " + path + " cannot be read");
      impl->fonts[{face, size}] = font;
    }
  }
  if (!options.font_sizes.empty()) {
    io.FontDefault = impl->fonts[{FontFace::sans, options.font_sizes.front()}];
  }
  // Installed before the backend's, which passes button changes on to them.
  glfwSetWindowUserPointer(impl->window, impl.get());
  glfwSetCursorPosCallback(impl->window, [](GLFWwindow* window, double x, double y) {
    auto* owner = static_cast<Impl*>(glfwGetWindowUserPointer(window));
    owner->pointer_events.push_back({ImVec2(static_cast<float>(x), static_cast<float>(y))});
  });
  glfwSetMouseButtonCallback(impl->window, [](GLFWwindow* window, int button, int action, int) {
    auto* owner = static_cast<Impl*>(glfwGetWindowUserPointer(window));
    owner->pointer_events.push_back({ImVec2(), button, action == GLFW_PRESS});
  });
  if (!ImGui_ImplGlfw_InitForOpenGL(impl->window, true) || !ImGui_ImplOpenGL3_Init("#version 130")) {
    return base::fail("the window's renderer cannot start");
  }
  impl->glyph_ground = GlyphGround::create();
  auto* raw = impl.get();
  auto listing = platform::WindowListEntry::enter(
      options.title, [raw](platform::WindowMessage message) { return raw->deliver(message); });
  if (!listing) return base::fail(listing.error());
  impl->listing = std::move(*listing);
  return std::unique_ptr<GuiWindow>(new GuiWindow(std::move(impl)));
}

namespace {

// Whether the pointer (also one entering or leaving the window), a button, the wheel, a key or a
// typed character changed for this frame.
bool frame_takes_input(const ImGuiIO& io, ImVec2 pointer_before) {
  if (io.MousePos.x != pointer_before.x || io.MousePos.y != pointer_before.y ||
      io.MouseWheel != 0 || io.MouseWheelH != 0 || !io.InputQueueCharacters.empty()) {
    return true;
  }
  for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i) {
    if (io.MouseClicked[i] || io.MouseReleased[i]) return true;
  }
  for (int i = 0; i < IM_ARRAYSIZE(io.KeysDown); ++i) {
    const bool pressed = io.KeysDownDuration[i] == 0.0F;
    const bool released = !io.KeysDown[i] && io.KeysDownDurationPrev[i] >= 0.0F;
    if (pressed || released) return true;
  }
  return false;
}

}  // namespace

void GuiWindow::run(const Frame& frame) {
  draw_frame(frame);
  while (!close_requested()) wait_frame(frame);
}

void GuiWindow::wait_frame(const Frame& frame) {
  // A request made since the last frame is not waited for again.
  if (!impl_->repaint.state->pending.exchange(false)) {
    if (impl_->repaint_at) {
      auto left = std::chrono::duration<double>(*impl_->repaint_at - std::chrono::steady_clock::now());
      if (left.count() > 0) glfwWaitEventsTimeout(left.count());
    } else {
      glfwWaitEvents();
    }
  }
  draw_frame(frame);
}

void GuiWindow::draw_frame(const Frame& frame) {
  Impl& impl = *impl_;
  // This frame answers every repaint asked before it starts.
  impl.repaint.state->pending = false;
  glfwPollEvents();
  impl.handle_messages(*this);
  if (impl.session_end_reported.exchange(false) && impl.session_ended) impl.session_ended();
  impl.close_pressed = glfwWindowShouldClose(impl.window) == GLFW_TRUE;
  if (impl.close_pressed) impl.close = true;
  // A delayed repaint is due now or was overtaken by this frame; the frame asks again.
  impl.repaint_at.reset();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  const bool events_left = impl.take_pointer_step(ImGui::GetIO());
  for (int key : impl.held_keys) ImGui::GetIO().KeysDown[ImGui::GetKeyIndex(key)] = false;
  impl.held_keys.clear();
  if (impl.input) {
    ImGuiIO& io = ImGui::GetIO();
    impl.held_keys = impl.input->keys;
    for (int key : impl.held_keys) io.KeysDown[ImGui::GetKeyIndex(key)] = true;
    if (impl.input->pointer) io.MousePos = ImVec2(impl.input->pointer->first, impl.input->pointer->second);
    io.MouseDown[0] = impl.input->primary_down;
    io.MouseWheel += impl.input->wheel;
    for (char c : impl.input->typed) io.AddInputCharacter(static_cast<unsigned char>(c));
    io.KeysDown[ImGui::GetKeyIndex(ImGuiKey_Backspace)] = impl.input->backspace;
    impl.input.reset();
  }
  impl.drawn.clear();
  if (impl.record) recording = &impl.drawn;
  ImGui::NewFrame();
  const bool took_input = frame_takes_input(ImGui::GetIO(), impl.pointer_before);
  impl.pointer_before = ImGui::GetIO().MousePos;
  frame(*this);
  ImGui::Render();
  recording = nullptr;
  if (impl.record) impl.recorded = impl.drawn;
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(impl.window, &width, &height);
  ImDrawData* drawn = ImGui::GetDrawData();
  const auto background = take_background_fill(*drawn);
  if (!impl.draw_kept_frame(*drawn, background, width, height)) {
    impl.gl.viewport(0, 0, width, height);
    impl.gl.clear_color(background[0], background[1], background[2], 1.0F);
    impl.gl.clear(kGlColorBufferBit);
    impl.expand_glyph_runs(*drawn);
    ImGui_ImplOpenGL3_RenderDrawData(drawn);
    impl.redrawn = {{0, 0, width, height}};
  }
  ++impl.frames;
  // The frame is read back before it is swapped away.
  if (impl.capture) impl.captured = read_back();
  glfwSwapBuffers(impl.window);
  // ImGui shows some of an input's results (a page a click opened, a hovered item's look, a
  // tooltip's size) only in the frame after the one that took it: that frame follows at once.
  if (took_input || events_left) impl.repaint.state->pending = true;
}

RepaintRequest GuiWindow::repaint_request() const { return impl_->repaint; }
bool GuiWindow::frame_pending() const { return impl_->repaint.state->pending; }
std::uint64_t GuiWindow::frames_drawn() const { return impl_->frames; }

ImFont* GuiWindow::font(FontFace face, float size) const {
  ImFont* best = nullptr;
  float distance = 0;
  for (const auto& [key, font] : impl_->fonts) {
    if (key.first != face) continue;
    float d = std::fabs(key.second - size);
    if (best == nullptr || d < distance) {
      best = font;
      distance = d;
    }
  }
  return best;
}

base::Result<GuiTexture> GuiWindow::upload_texture(std::string_view name, int width, int height,
                                                   std::span<const std::uint8_t> rgba,
                                                   bool linear) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return base::fail("a texture's pixels do not match its size");
  }
  Gl& gl = impl_->gl;
  unsigned id = 0;
  gl.gen_textures(1, &id);
  gl.bind_texture(kGlTexture2d, id);
  gl.tex_parameter(kGlTexture2d, kGlTextureMinFilter, linear ? kGlLinear : kGlNearest);
  gl.tex_parameter(kGlTexture2d, kGlTextureMagFilter, linear ? kGlLinear : kGlNearest);
  // Edges are clamped, so a scaled picture's border never wraps to the opposite side.
  gl.tex_parameter(kGlTexture2d, kGlTextureWrapS, kGlClampToEdge);
  gl.tex_parameter(kGlTexture2d, kGlTextureWrapT, kGlClampToEdge);
  gl.pixel_store(kGlUnpackAlignment, 1);
  gl.tex_image(kGlTexture2d, 0, static_cast<int>(kGlRgba), width, height, 0, kGlRgba,
               kGlUnsignedByte, rgba.data());
  bool opaque = true;
  for (std::size_t i = 3; i < rgba.size() && opaque; i += 4) opaque = rgba[i] == 0xFF;
  GuiTexture texture{id, width, height, opaque};
  // A texture of the same name is replaced, and freed.
  release_texture(name);
  impl_->texture_changed(id);
  if (opaque) impl_->opaque_textures.insert(id);
  auto [it, inserted] = impl_->textures.insert_or_assign(std::string(name), texture);
  (void)inserted;
  return it->second;
}

void GuiWindow::release_texture(std::string_view name) {
  auto it = impl_->textures.find(name);
  if (it == impl_->textures.end()) return;
  const auto id = static_cast<unsigned>(it->second.id);
  if (impl_->gl.delete_textures) impl_->gl.delete_textures(1, &id);
  impl_->texture_versions.erase(id);
  impl_->opaque_textures.erase(id);
  impl_->textures.erase(it);
}

base::Result<GuiTexture> GuiWindow::render_layer(std::string_view name, ImDrawList& list, int left,
                                                 int top, int width, int height,
                                                 std::span<const PixelArea> areas,
                                                 std::optional<std::uint32_t> backdrop) {
  if (width <= 0 || height <= 0) return base::fail("a layer's area is empty");
  Gl& gl = impl_->gl;
  if (!gl.get_integer || !gl.gen_framebuffers || !gl.bind_framebuffer || !gl.framebuffer_texture ||
      !gl.check_framebuffer_status || !gl.delete_framebuffers) {
    return base::fail("the renderer cannot draw into a texture");
  }
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  const int pixels_wide = static_cast<int>(std::lround(static_cast<float>(width) * scale.x));
  const int pixels_high = static_cast<int>(std::lround(static_cast<float>(height) * scale.y));
  if (pixels_wide <= 0 || pixels_high <= 0) return base::fail("a layer's area is empty");
  GuiTexture texture;
  auto known = impl_->textures.find(name);
  const bool kept = known != impl_->textures.end() && known->second.width == pixels_wide &&
                    known->second.height == pixels_high;
  if (kept) {
    texture = known->second;
  } else {
    unsigned id = 0;
    gl.gen_textures(1, &id);
    gl.bind_texture(kGlTexture2d, id);
    // Nearest, edges clamped: drawn back over its own area, each pixel is its own texel.
    gl.tex_parameter(kGlTexture2d, kGlTextureMinFilter, kGlNearest);
    gl.tex_parameter(kGlTexture2d, kGlTextureMagFilter, kGlNearest);
    gl.tex_parameter(kGlTexture2d, kGlTextureWrapS, kGlClampToEdge);
    gl.tex_parameter(kGlTexture2d, kGlTextureWrapT, kGlClampToEdge);
    gl.tex_image(kGlTexture2d, 0, static_cast<int>(kGlRgba), pixels_wide, pixels_high, 0, kGlRgba,
                 kGlUnsignedByte, nullptr);
    texture = GuiTexture{id, pixels_wide, pixels_high};
    release_texture(name);
    impl_->textures.insert_or_assign(std::string(name), texture);
  }
  int previous = 0;
  gl.get_integer(kGlFramebufferBinding, &previous);
  unsigned framebuffer = 0;
  gl.gen_framebuffers(1, &framebuffer);
  gl.bind_framebuffer(kGlFramebuffer, framebuffer);
  gl.framebuffer_texture(kGlFramebuffer, kGlColorAttachment0, kGlTexture2d,
                         static_cast<unsigned>(texture.id), 0);
  const bool complete = gl.check_framebuffer_status(kGlFramebuffer) == kGlFramebufferComplete;
  if (complete) {
    gl.viewport(0, 0, pixels_wide, pixels_high);
    if (backdrop) {
      const ImVec4 colour = ImGui::ColorConvertU32ToFloat4(*backdrop | IM_COL32_A_MASK);
      gl.clear_color(colour.x, colour.y, colour.z, 1);
    } else {
      gl.clear_color(0, 0, 0, 0);
    }
    list._PopUnusedDrawCmd();
    ImDrawList* lists[] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.TotalVtxCount = list.VtxBuffer.Size;
    data.TotalIdxCount = list.IdxBuffer.Size;
    data.DisplayPos = ImVec2(static_cast<float>(left), static_cast<float>(top));
    data.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    data.FramebufferScale = scale;
    if (kept && !areas.empty() && gl.scissor && gl.enable && gl.disable) {
      // Each area is cleared and drawn on its own, every command's scissor narrowed to it; the
      // texture's rows go bottom first, as the backend draws them.
      std::vector<ImVec4> clips;
      for (const ImDrawCmd& cmd : list.CmdBuffer) clips.push_back(cmd.ClipRect);
      for (const PixelArea& area : areas) {
        const int low_x = std::clamp(area.left, 0, pixels_wide);
        const int high_x = std::clamp(area.right, 0, pixels_wide);
        const int low_y = std::clamp(area.top, 0, pixels_high);
        const int high_y = std::clamp(area.bottom, 0, pixels_high);
        if (high_x <= low_x || high_y <= low_y) continue;
        gl.enable(kGlScissorTest);
        gl.scissor(low_x, pixels_high - high_y, high_x - low_x, high_y - low_y);
        gl.clear(kGlColorBufferBit);
        gl.disable(kGlScissorTest);
        const ImVec4 reach(static_cast<float>(left) + static_cast<float>(low_x) / scale.x,
                           static_cast<float>(top) + static_cast<float>(low_y) / scale.y,
                           static_cast<float>(left) + static_cast<float>(high_x) / scale.x,
                           static_cast<float>(top) + static_cast<float>(high_y) / scale.y);
        for (int i = 0; i < list.CmdBuffer.Size; ++i) {
          const ImVec4& clip = clips[static_cast<std::size_t>(i)];
          list.CmdBuffer[i].ClipRect = ImVec4(std::max(clip.x, reach.x), std::max(clip.y, reach.y),
                                              std::min(clip.z, reach.z), std::min(clip.w, reach.w));
        }
        ImGui_ImplOpenGL3_RenderDrawData(&data);
      }
      for (int i = 0; i < list.CmdBuffer.Size; ++i) {
        list.CmdBuffer[i].ClipRect = clips[static_cast<std::size_t>(i)];
      }
    } else {
      gl.clear(kGlColorBufferBit);
      ImGui_ImplOpenGL3_RenderDrawData(&data);
    }
    impl_->texture_changed(static_cast<unsigned>(texture.id));
    texture.opaque = backdrop.has_value();
    if (texture.opaque) {
      impl_->opaque_textures.insert(static_cast<unsigned>(texture.id));
    } else {
      impl_->opaque_textures.erase(static_cast<unsigned>(texture.id));
    }
    impl_->textures[std::string(name)] = texture;
  }
  gl.bind_framebuffer(kGlFramebuffer, static_cast<unsigned>(previous));
  gl.delete_framebuffers(1, &framebuffer);
  if (!complete) {
    release_texture(name);
    return base::fail("the renderer cannot draw into a texture");
  }
  return texture;
}

std::optional<std::uint64_t> GuiWindow::glyphs_over(std::uint32_t ground) {
  if (!impl_->glyph_ground || !impl_->gl.gen_textures) return std::nullopt;
  for (const auto& [name, known] : impl_->glyph_grounds) {
    if (known.ground == ground) return name;
  }
  unsigned name = 0;
  impl_->gl.gen_textures(1, &name);
  if (name == 0) return std::nullopt;
  impl_->glyph_grounds[name] = {impl_.get(), ground};
  return name;
}

std::optional<GuiTexture> GuiWindow::texture(std::string_view name) const {
  auto it = impl_->textures.find(name);
  if (it == impl_->textures.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<int, int>> GuiWindow::normal_position() const {
  if (glfwGetWindowAttrib(impl_->window, GLFW_ICONIFIED) == GLFW_TRUE ||
      glfwGetWindowAttrib(impl_->window, GLFW_MAXIMIZED) == GLFW_TRUE) {
    return std::nullopt;
  }
  int x = 0, y = 0, left = 0, top = 0;
  glfwGetWindowPos(impl_->window, &x, &y);
  glfwGetWindowFrameSize(impl_->window, &left, &top, nullptr, nullptr);
  return std::pair{x - left, y - top};
}
void GuiWindow::move_to(int left, int top) {
  int frame_left = 0, frame_top = 0;
  glfwGetWindowFrameSize(impl_->window, &frame_left, &frame_top, nullptr, nullptr);
  glfwSetWindowPos(impl_->window, left + frame_left, top + frame_top);
}
std::vector<GuiWindow::ScreenRect> GuiWindow::monitor_work_areas() const {
  std::vector<ScreenRect> areas;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(monitors[i], &x, &y, &w, &h);
    areas.push_back({x, y, x + w, y + h});
  }
  return areas;
}

void GuiWindow::set_visible(bool visible) {
  if (visible) {
    glfwShowWindow(impl_->window);
  } else {
    glfwHideWindow(impl_->window);
  }
}
bool GuiWindow::visible() const {
  return glfwGetWindowAttrib(impl_->window, GLFW_VISIBLE) == GLFW_TRUE;
}
void GuiWindow::restore_and_focus() {
  glfwRestoreWindow(impl_->window);
  glfwShowWindow(impl_->window);
  glfwFocusWindow(impl_->window);
}
base::Result<void> GuiWindow::on_session_end(std::function<void()> ended) {
  Impl& impl = *impl_;
  impl.session_ended = std::move(ended);
  if (impl.signal_watcher.joinable()) return {};
  if (::pipe2(impl.signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::fail(std::string("session end: ") + std::strerror(errno));
  }
  // The reading end blocks in poll; only the signal's end must never block.
  ::fcntl(impl.signal_pipe[0], F_SETFL, 0);
  // The pipe is published before the handler goes in: a signal that finds the handler always
  // finds the pipe, which holds its byte until the watcher thread, started after, reads it.
  session_end_pipe = impl.signal_pipe[1];
  struct sigaction action {};
  action.sa_handler = on_terminate_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    const std::string text = std::strerror(errno);
    session_end_pipe = -1;
    ::close(impl.signal_pipe[0]);
    ::close(impl.signal_pipe[1]);
    impl.signal_pipe[0] = impl.signal_pipe[1] = -1;
    return base::fail("session end: " + text);
  }
  impl.signal_watcher = std::thread([&impl] { impl.watch_signals(); });
  return {};
}

void GuiWindow::request_attention() { glfwRequestWindowAttention(impl_->window); }
void GuiWindow::request_close() { impl_->close = true; }
bool GuiWindow::close_button_pressed() const { return impl_->close_pressed; }
void GuiWindow::cancel_close() {
  glfwSetWindowShouldClose(impl_->window, GLFW_FALSE);
  impl_->close = false;
  impl_->close_pressed = false;
}
bool GuiWindow::minimised() const {
  return glfwGetWindowAttrib(impl_->window, GLFW_ICONIFIED) == GLFW_TRUE;
}
void GuiWindow::restore() { glfwRestoreWindow(impl_->window); }
void GuiWindow::repaint_after(std::chrono::milliseconds delay) {
  auto at = std::chrono::steady_clock::now() + delay;
  if (!impl_->repaint_at || at < *impl_->repaint_at) impl_->repaint_at = at;
}
void GuiWindow::press_close_button() { glfwSetWindowShouldClose(impl_->window, GLFW_TRUE); }
bool GuiWindow::close_requested() const {
  return impl_->close || glfwWindowShouldClose(impl_->window) == GLFW_TRUE;
}

void GuiWindow::synthesise(SynthesisedInput input) { impl_->input = std::move(input); }
void GuiWindow::record_texts(bool on) { impl_->record = on; }
const std::vector<DrawnText>& GuiWindow::drawn_texts() const { return impl_->recorded; }
void GuiWindow::capture_frames(bool on) { impl_->capture = on; }
const GuiWindow::Capture& GuiWindow::last_capture() const { return impl_->captured; }
const std::vector<GuiWindow::PixelArea>& GuiWindow::redrawn_areas() const { return impl_->redrawn; }
std::size_t GuiWindow::draw_mode_changes() const { return impl_->last_mode_changes; }

GuiWindow::Capture GuiWindow::read_back() const {
  Capture capture;
  glfwGetFramebufferSize(impl_->window, &capture.width, &capture.height);
  std::size_t row = static_cast<std::size_t>(capture.width) * 4;
  std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(capture.height));
  impl_->gl.pixel_store(kGlPackAlignment, 1);
  if (impl_->gl.read_buffer) impl_->gl.read_buffer(kGlBack);
  impl_->gl.read_pixels(0, 0, capture.width, capture.height, kGlRgba, kGlUnsignedByte,
                        bottom_up.data());
  capture.rgba.resize(bottom_up.size());
  for (int y = 0; y < capture.height; ++y) {
    std::copy_n(bottom_up.begin() + static_cast<std::ptrdiff_t>(row * (capture.height - 1 - y)),
                row, capture.rgba.begin() + static_cast<std::ptrdiff_t>(row * y));
  }
  return capture;
}

}  // namespace quorvan::client_gui
