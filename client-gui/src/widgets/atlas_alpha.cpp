/*
 * Reads the font atlas's alpha from whichever pixel format is present and blends the four nearest
 * pixels, as linear filtering does.
 */
#include "atlas_alpha.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorvan::client_gui {

std::optional<AtlasAlpha> AtlasAlpha::current() {
  const ImFontAtlas& fonts = *ImGui::GetIO().Fonts;
  if ((fonts.TexPixelsAlpha8 == nullptr && fonts.TexPixelsRGBA32 == nullptr) ||
      fonts.TexWidth <= 0 || fonts.TexHeight <= 0) {
    return std::nullopt;
  }
  return AtlasAlpha(fonts.TexPixelsAlpha8, fonts.TexPixelsRGBA32, fonts.TexWidth, fonts.TexHeight);
}

// Coordinates beyond the edge take the nearest edge pixel, so sample may ask for a neighbour at -1
// or at the width.
float AtlasAlpha::at(int x, int y) const {
  x = std::clamp(x, 0, width_ - 1);
  y = std::clamp(y, 0, height_ - 1);
  const std::size_t i =
      static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x);
  const unsigned value = alpha_ != nullptr ? alpha_[i] : (rgba_[i] >> IM_COL32_A_SHIFT) & 0xFF;
  return static_cast<float>(value) / 255.0F;
}

float AtlasAlpha::sample(ImVec2 uv) const {
  // Pixel centres lie at halves, hence the shift: with a width of 4, a coordinate of 0.5 gives
  // 1.5, an equal mix of pixels 1 and 2.
  const float x = uv.x * static_cast<float>(width_) - 0.5F;
  const float y = uv.y * static_cast<float>(height_) - 0.5F;
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const float tx = x - fx;
  const float ty = y - fy;
  const int ix = static_cast<int>(fx);
  const int iy = static_cast<int>(fy);
  const float top = at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx;
  const float bottom = at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx;
  return top * (1 - ty) + bottom * ty;
}

}  // namespace quorvan::client_gui
