#pragma once

// The desktop client's one top-level window: a GLFW window with an OpenGL 3 context and a Dear
// ImGui context drawn by its OpenGL 3 backend. The thread that opens it owns it and runs its
// frames; any thread may ask for a repaint. Fonts are Debian's DejaVu faces at the sizes the
// views ask for. The window is entered in the desktop's window list
// (platform/processes/window_list.hpp) under its title while it exists, and answers the list's probes between frames. The window
// keeps its last frame and draws again only the parts of the next one whose drawing changed; the
// software renderer spends most of a frame shading pixels, and most frames change few of them.
//
// For tests the window can be stepped one frame at a time, given synthesised pointer and key
// input, read back after a frame, and asked to record the texts the views drew.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct ImFont;
struct ImDrawList;

namespace quorvan::client_gui {

enum class FontFace : std::uint8_t { sans, sans_bold, mono };

struct GuiWindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // A 32 x 32 RGBA image, 4,096 bytes; none leaves the desktop's default icon.
  std::vector<std::uint8_t> icon_rgba;
  std::vector<float> font_sizes;  // every size of every face the views use
  bool resizable = true;
};

// Asks the window for another frame; any thread, also after the window has gone.
class RepaintRequest {
 public:
  void operator()() const;

  struct State;
  std::shared_ptr<State> state;
};

struct GuiTexture {
  std::uint64_t id = 0;  // the renderer's texture name, as an ImGui texture id
  int width = 0;
  int height = 0;
  // Every texel opaque: drawn with opaque vertex colours, it is drawn without blending.
  bool opaque = false;
};

struct DrawnText {
  std::string text;
  bool enabled = true;
  // The item's rectangle in window coordinates: left, top, right, bottom.
  float left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const DrawnText&, const DrawnText&) = default;
};

// Input a test gives the next frame, in window coordinates.
struct SynthesisedInput {
  std::optional<std::pair<float, float>> pointer;
  bool primary_down = false;
  std::string typed;  // characters, as typed
  bool backspace = false;
  float wheel = 0;  // notches of the vertical wheel, negative to scroll down
  std::vector<int> keys{};  // ImGuiKey values pressed for this frame, released at the next
};

// Where the views say which texts they drew, right after the item that shows it: a no-op unless
// the window's recording is on.
void record_drawn_text(std::string_view text, bool enabled = true);

class GuiWindow {
 public:
  // Fails with "no desktop display available" without a display, or with the toolkit's own
  // text when the window or its renderer cannot be made.
  static base::Result<std::unique_ptr<GuiWindow>> open(const GuiWindowOptions& options);
  ~GuiWindow();
  GuiWindow(const GuiWindow&) = delete;
  GuiWindow& operator=(const GuiWindow&) = delete;

  using Frame = std::function<void(GuiWindow&)>;
  // Draws frames until the window is asked to close: each after an input event, a repaint
  // request or a probe of the window list; `frame` draws between ImGui's new frame and render.
  void run(const Frame& frame);
  // One frame now, without waiting for an event.
  void draw_frame(const Frame& frame);
  // One frame after the next input event, repaint request or probe.
  void wait_frame(const Frame& frame);

  RepaintRequest repaint_request() const;
  // Whether the next `wait_frame` draws at once: a repaint was asked since the last frame, that
  // frame took input, whose results the views show only in the frame after it, or the pointer's
  // events after a button change it took are left for the next.
  bool frame_pending() const;
  std::uint64_t frames_drawn() const;
  // The face at a size given at opening (the nearest one otherwise).
  ImFont* font(FontFace face, float size) const;
  base::Result<GuiTexture> upload_texture(std::string_view name, int width, int height,
                                          std::span<const std::uint8_t> rgba, bool linear);
  std::optional<GuiTexture> texture(std::string_view name) const;
  // A texture name for the window's frame that draws the font atlas's glyphs opaque over the
  // plain `ground` (an opaque colour packed as ImGui packs one): each pixel a glyph's quad covers
  // as blending would leave it over the ground, whatever lies under it; none when the renderer
  // cannot. Not for `render_layer`'s lists.
  std::optional<std::uint64_t> glyphs_over(std::uint32_t ground);
  // Frees the named texture; nothing for a name not uploaded.
  void release_texture(std::string_view name);
  // Draws `list`, laid out in window coordinates, into the named texture at once: the texture
  // holds the window's area of `width` by `height` points from (`left`, `top`), cleared to
  // transparent black first, and is made, or reused when its size is unchanged. It is sampled
  // pixel for pixel, so a quad over that area shows what the list would have drawn there, where
  // the list paints it opaque (a translucent pixel keeps its colour times its alpha). Given
  // `areas` (in the texture's pixels, from its area's top-left corner) and a texture of that name
  // and size, only those areas are cleared and drawn again and the rest keeps what it held: what
  // a list changed only there draws the same as drawn whole. Given a `backdrop` (an opaque colour
  // packed as ImGui packs one) the area is cleared to it instead, the list's drawing over it stays
  // opaque and so is the texture. Fails with "a layer's area is empty" or "the renderer cannot
  // draw into a texture".
  // Whole pixels, top row first: left, top, right, bottom (right and bottom excluded).
  struct PixelArea {
    int left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const PixelArea&, const PixelArea&) = default;
  };
  base::Result<GuiTexture> render_layer(std::string_view name, ImDrawList& list, int left, int top,
                                        int width, int height,
                                        std::span<const PixelArea> areas = {},
                                        std::optional<std::uint32_t> backdrop = std::nullopt);

  // Screen coordinates: left, top, right, bottom.
  struct ScreenRect {
    int left = 0, top = 0, right = 0, bottom = 0;
  };
  // The outer window's top-left corner; none while it is minimised or maximised.
  std::optional<std::pair<int, int>> normal_position() const;
  // Moves the outer window's top-left corner there, keeping its size.
  void move_to(int left, int top);
  // The work area of every monitor.
  std::vector<ScreenRect> monitor_work_areas() const;

  void set_visible(bool visible);
  bool visible() const;
  void restore_and_focus();
  // Asks the desktop to draw the player's attention to the window (FlashWindowEx).
  void request_attention();
  // The login session ends: the window list's end-session message, or SIGTERM to the process (how
  // this desktop ends a session's programs). `ended` runs on the window thread before the next
  // frame, which is requested at once, each time an end is reported. The question whether the
  // session may end is answered yes at once, whatever the window does. Fails with the system's
  // text when the signal cannot be watched.
  base::Result<void> on_session_end(std::function<void()> ended);
  void request_close();
  bool close_requested() const;
  // True in the frame in which the window's close button was pressed; `cancel_close` keeps the
  // window open after such a press.
  bool close_button_pressed() const;
  void cancel_close();
  bool minimised() const;
  void restore();
  // Another frame once `delay` has passed, unless one comes earlier; the earliest request wins.
  void repaint_after(std::chrono::milliseconds delay);

  // Test facilities.
  void synthesise(SynthesisedInput input);
  // As if the player pressed the window's close button.
  void press_close_button();
  void record_texts(bool on);
  const std::vector<DrawnText>& drawn_texts() const;
  // With capturing on, each frame is read back before it is shown: top row first, RGBA.
  struct Capture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
  };
  void capture_frames(bool on);
  const Capture& last_capture() const;
  // Where the last frame was drawn again, in the window's pixels, top row first (right and
  // bottom excluded): the rest of the window kept the frame before. The whole window when no
  // earlier frame was kept, none when nothing changed.
  const std::vector<PixelArea>& redrawn_areas() const;
  // How often the last frame's draw changed the renderer's program or its blending between
  // draws; each change costs the software renderer a copy of its whole state.
  std::size_t draw_mode_changes() const;

  struct Impl;

 private:
  Capture read_back() const;
  explicit GuiWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvan::client_gui
