#pragma once

// The main window reopens where the player left it, as long as that place is still on a monitor.
// Only the position of the normal (neither minimised nor maximised) window is kept, in the
// 8-byte file "window-position" of the client data folder: left then top, signed 32-bit little
// endian. Moving writes nothing; the file is written when the window closes and when the keeper
// goes, and only when the position changed. Every file error is ignored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui {

using WindowPoint = std::pair<std::int32_t, std::int32_t>;

inline constexpr std::int32_t kVisibleCornerWidth = 96;
inline constexpr std::int32_t kVisibleCornerHeight = 32;

// The position the file holds; none unless it holds exactly 8 bytes.
std::optional<WindowPoint> read_window_position(const std::filesystem::path& folder);
// Where a saved position puts the window: on the monitor its 96 x 32 corner meets most, pulled
// in so that corner lies inside the work area; none when it meets no monitor.
std::optional<WindowPoint> placed_window_position(
    WindowPoint saved, std::span<const client_gui::GuiWindow::ScreenRect> work_areas);

class WindowPositionKeeper {
 public:
  // Reads the saved position and moves the window there when it is still on a monitor.
  WindowPositionKeeper(std::filesystem::path folder, client_gui::GuiWindow& window);
  // The window is going: the last position is saved.
  ~WindowPositionKeeper();
  WindowPositionKeeper(const WindowPositionKeeper&) = delete;
  WindowPositionKeeper& operator=(const WindowPositionKeeper&) = delete;

  // The window may have moved: its normal position is taken in, nothing written.
  void observe();
  // The window closes: taken in and saved.
  void closing();

  std::optional<WindowPoint> last_known() const { return last_known_; }

 private:
  void save();
  std::filesystem::path folder_;
  client_gui::GuiWindow& window_;
  std::optional<WindowPoint> last_known_;
  std::optional<WindowPoint> last_stored_;
};

}  // namespace quorvan::client_gui
