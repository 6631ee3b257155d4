#pragma once

// The font atlas's coverage read on the CPU, from the pixels the atlas keeps there after its
// texture is made, sampled as the renderer's linear filter does: what a glyph or a textured
// line leaves at a pixel can be worked out without drawing it.

#include <imgui.h>

#include <optional>

namespace quorvan::client_gui {

class AtlasAlpha {
 public:
  // The current context's atlas; none when its pixels are no longer kept.
  static std::optional<AtlasAlpha> current();
  float sample(ImVec2 uv) const;

 private:
  AtlasAlpha(const unsigned char* alpha, const unsigned int* rgba, int width, int height)
      : alpha_(alpha), rgba_(rgba), width_(width), height_(height) {}
  float at(int x, int y) const;

  const unsigned char* alpha_;  // one byte a pixel, or
  const unsigned int* rgba_;    // four, the alpha among them
  int width_;
  int height_;
};

}  // namespace quorvan::client_gui
