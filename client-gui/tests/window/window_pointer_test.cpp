#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "client_gui/window/gui_window.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

// Last: its macros (Status, None, True) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace quorvan::client_gui {
namespace {

constexpr std::string_view kTitle = "Quorvan pointer test";

std::optional<Window> find_window(Display* display, Window under) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) != 0 && name != nullptr) {
    const bool titled = kTitle == name;
    XFree(name);
    if (titled) return under;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(display, children[i]);
  if (children != nullptr) XFree(children);
  return found;
}

// A window with one button; the test moves the display's pointer and sends the window the
// button's press and release over a connection of its own, as the display delivers a player's.
class WindowPointer : public ::testing::Test {
 protected:
  void SetUp() override {
    client_gui::GuiWindowOptions options;
    options.title = std::string(kTitle);
    options.width = 300;
    options.height = 200;
    options.font_sizes = {13};
    auto opened = client_gui::GuiWindow::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    window_ = std::move(*opened);
    draw(false);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    const auto found = find_window(display_, DefaultRootWindow(display_));
    ASSERT_TRUE(found);
    target_ = *found;
  }
  void TearDown() override {
    window_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // After the display's next event unless `wait` is false; a frame is due at the latest after
  // 5 s, so that a test whose events never come ends.
  void draw(bool wait = true) {
    const auto body = [this](client_gui::GuiWindow&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 200));
      ImGui::Begin("##pointer", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::SetCursorPos(ImVec2(40, 40));
      if (ImGui::Button("Press", ImVec2(100, 40))) ++clicks_;
      const ImGuiIO& io = ImGui::GetIO();
      seen_ = std::pair{io.MousePos.x, io.MousePos.y};
      seen_down_ = io.MouseDown[0];
      ImGui::End();
    };
    if (!wait) return window_->draw_frame(body);
    window_->repaint_after(std::chrono::seconds(5));
    window_->wait_frame(body);
  }
  void move(int x, int y) { XWarpPointer(display_, None, target_, 0, 0, 0, 0, x, y); }
  void button(bool press, int x, int y) {
    XEvent event{};
    event.xbutton.type = press ? ButtonPress : ButtonRelease;
    event.xbutton.display = display_;
    event.xbutton.window = target_;
    event.xbutton.root = DefaultRootWindow(display_);
    event.xbutton.time = CurrentTime;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.state = press ? 0 : Button1Mask;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(display_, target_, True, press ? ButtonPressMask : ButtonReleaseMask, &event);
  }
  // Frames until one sees the pointer at (x, y) with the button up: every event sent before has
  // been taken then.
  bool frames_until_at(int x, int y) {
    for (int i = 0; i < 50; ++i) {
      draw();
      if (seen_ == std::pair{static_cast<float>(x), static_cast<float>(y)} && !seen_down_) {
        return true;
      }
    }
    return false;
  }

  test::TemporaryMachine machine_;
  test::XvfbDisplay xvfb_;
  std::unique_ptr<client_gui::GuiWindow> window_;
  Display* display_ = nullptr;
  Window target_ = 0;
  int clicks_ = 0;
  std::pair<float, float> seen_;
  bool seen_down_ = false;
};

// Press and release at the button, then a move away, all in one batch of the display's events:
// the click lands on the button it was made on.
TEST_F(WindowPointer, AClickInOneBatchWithAMoveAwayLandsOnItsButton) {
  move(250, 170);
  XSync(display_, False);
  ASSERT_TRUE(frames_until_at(250, 170));
  move(90, 60);
  button(true, 90, 60);
  button(false, 90, 60);
  move(250, 170);
  XSync(display_, False);
  ASSERT_TRUE(frames_until_at(250, 170));
  EXPECT_EQ(clicks_, 1);
}

}  // namespace
}  // namespace quorvan::client_gui
