#pragma once

// Glyphs drawn opaque over a known plain ground: a program beside the toolkit backend's that
// shades each pixel of a glyph quad as the backend's blending would leave it over the ground
// (the vertex colour times the atlas's coverage, over the ground), with blending off, so that
// nothing need be drawn under the glyph and the software renderer reads nothing beneath it.

#include <array>
#include <memory>

namespace quorvan::client_gui {

class GlyphGround {
 public:
  // Compiled and linked beside the backend's program in the window's current GL context; none
  // when the renderer cannot.
  static std::unique_ptr<GlyphGround> create();
  ~GlyphGround();
  GlyphGround(const GlyphGround&) = delete;
  GlyphGround& operator=(const GlyphGround&) = delete;

  // Takes over from the backend's program, which is current, for the draws that follow: its
  // projection and attribute places, `ground` (red, green, blue, alpha) as what lies under, and
  // blending off. `end` gives the backend's program back, blending on.
  void begin(const std::array<float, 4>& ground);
  void end();

 private:
  struct Gl;
  explicit GlyphGround(std::unique_ptr<Gl> gl);
  bool relink_for(unsigned backend_program);
  std::unique_ptr<Gl> gl_;
  unsigned program_ = 0;
  unsigned linked_for_ = 0;  // the backend program whose attribute places it was linked with
  unsigned backend_ = 0;
  int projection_ = -1;
  int texture_ = -1;
  int ground_ = -1;
};

}  // namespace quorvan::client_gui
