#pragma once

// The client's window on a display of the test's own, with its application made by the
// creator, drawn frame by frame with synthesised input.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "client_gui/client_app.hpp"
#include "client_gui/window/gui_window.hpp"
#include "support/png_file.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::test {

class ClientWindow {
 public:
  // LOCALAPPDATA is "<root>/local"; `prepare` runs before the creator.
  explicit ClientWindow(client_gui::ClientAppConfig config = backend_config(),
                        const std::function<void(const std::filesystem::path&)>& prepare = {});
  ~ClientWindow();

  // A backend that nobody serves: the context is made, nothing answers.
  static client_gui::ClientAppConfig backend_config();

  const std::filesystem::path& root() const { return machine_.root(); }
  std::filesystem::path local_app_data() const { return machine_.root() / "local"; }
  bool ready() const { return window_ != nullptr && app_ != nullptr; }
  // Why the window or its application could not be made.
  const std::string& failure() const { return failure_; }
  client_gui::GuiWindow& window() { return *window_; }
  client_gui::ClientApp& app() { return *app_; }

  // Draws one frame; a synthesised input applies to it.
  void frame(std::optional<client_gui::SynthesisedInput> input = std::nullopt);
  // The `n`th (from 0) text drawn exactly so in the last frame.
  std::optional<client_gui::DrawnText> drawn(std::string_view text, int n = 0) const;
  // A press and release at the item's centre, then the characters typed into it.
  void click(const client_gui::DrawnText& item);
  void type(std::string_view characters);
  RgbaImage capture() const;
  // Frames, each after the window's next event (a task's message among them), until `done`
  // holds after one; false when it did not within `frames`.
  bool frames_until(const std::function<bool()>& done, int frames = 10000);

 private:
  TemporaryMachine machine_;
  XvfbDisplay display_;
  testing::ScopedEnvironment environment_;
  std::unique_ptr<client_gui::GuiWindow> window_;
  std::unique_ptr<client_gui::ClientApp> app_;
  std::string failure_;
};

// Compares with the committed reference "client-gui/assets/reference/<name>.png": the share of
// pixels off by more than 48 in a channel. With QUORVAN_WRITE_REFERENCES set the capture is
// written as the reference instead. The capture is also left in the build folder to look at.
double reference_difference(const RgbaImage& capture, std::string_view name);

// Keeps the capture as "<build>/client-gui/screens/<name>.png", for a person to look at what a
// fault state shows; its path.
std::filesystem::path keep_screenshot(const RgbaImage& capture, std::string_view name);

}  // namespace quorvan::test
