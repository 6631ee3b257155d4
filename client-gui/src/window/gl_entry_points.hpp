#pragma once
// What the window's own drawing takes from the current GL context beside the backend's entry
// points: the loader of an entry point and the values both the window and its glyph program name.

#ifndef GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_NONE
#endif
#include <GLFW/glfw3.h>

namespace quorvan::client_gui {

inline constexpr unsigned kGlBlend = 0x0BE2;
inline constexpr unsigned kGlCurrentProgram = 0x8B8D;

// `slot` as the context names it: null where the context has no such entry point.
template <class F>
void load_gl(F& slot, const char* name) {
  slot = reinterpret_cast<F>(glfwGetProcAddress(name));
}

}  // namespace quorvan::client_gui
