/*
 * Opens the client's window, builds the application on it and draws frame by frame, so that a test
 * can feed input and read back the texts and pixels of the last frame. The constructor makes the
 * window first and the application second, and keeps the message of whichever step failed. Drawing
 * goes straight through both pointers, so a test has to see ready() hold before its first frame.
 * The picture functions at the end take a capture and measure it against a stored reference or
 * save it for viewing.
 */
#include "support/client_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "client_gui/widgets/png_writer.hpp"

namespace quorvan::test {

ClientWindow::ClientWindow(client_gui::ClientAppConfig config,
                           const std::function<void(const std::filesystem::path&)>& prepare) {
  // The variable and the folder come before `prepare` and the creator, so whatever `prepare`
  // writes there is in place when the application is made.
  environment_.set("LOCALAPPDATA", local_app_data().string());
  std::filesystem::create_directories(local_app_data() / "Quorvan");
  if (prepare) prepare(local_app_data());
  auto window = client_gui::GuiWindow::open(client_gui::main_window_options());
  if (!window) {
    failure_ = window.error().message;
    return;
  }
  window_ = std::move(*window);
  // Recording starts before the first frame is drawn, so that frame can already be queried by
  // drawn() and capture().
  window_->record_texts(true);
  window_->capture_frames(true);
  auto app = client_gui::create_client_app(*window_, std::move(config));
  if (app) {
    app_ = std::move(*app);
  } else {
    failure_ = app.error().message;
  }
}

ClientWindow::~ClientWindow() {
  // The application was made on a reference to the window, so it has to go first.
  app_.reset();
  window_.reset();
}

client_gui::ClientAppConfig ClientWindow::backend_config() {
  client_gui::ClientAppConfig config;
  config.arguments = {"QuorvanClient"};
  client_core::ClientContextConfig backend;
  backend.api_base = "https://127.0.0.1:9/";
  backend.routing_api_base = "https://127.0.0.1:9/";
  config.backend = backend;
  config.account_site = "https://account.example.test";
  return config;
}

void ClientWindow::frame(std::optional<client_gui::SynthesisedInput> input) {
  if (input) window_->synthesise(std::move(*input));
  window_->draw_frame([this](client_gui::GuiWindow& w) { client_gui::run_client_frame(*app_, w); });
}

// && leaves the count alone unless the text matches: with n = 1 the first match lowers it to 0 and
// the second is returned.
std::optional<client_gui::DrawnText> ClientWindow::drawn(std::string_view text, int n) const {
  for (const auto& item : window_->drawn_texts()) {
    if (item.text == text && n-- == 0) return item;
  }
  return std::nullopt;
}

// Three frames: the pointer arrives unpressed, then presses, then lets go, so press and release
// are each seen as a change between frames.
void ClientWindow::click(const client_gui::DrawnText& item) {
  std::pair<float, float> centre{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
  frame(client_gui::SynthesisedInput{centre, false, "", false});
  frame(client_gui::SynthesisedInput{centre, true, "", false});
  frame(client_gui::SynthesisedInput{centre, false, "", false});
}

void ClientWindow::type(std::string_view characters) {
  frame(client_gui::SynthesisedInput{std::nullopt, false, std::string(characters), false});
  frame();
}

// `done` is asked only after a frame, so at least one is drawn even if it already holds; with
// `frames` at 0 the answer is false.
bool ClientWindow::frames_until(const std::function<bool()>& done, int frames) {
  for (int i = 0; i < frames; ++i) {
    window_->wait_frame(
        [this](client_gui::GuiWindow& w) { client_gui::run_client_frame(*app_, w); });
    if (done()) return true;
  }
  return false;
}

RgbaImage ClientWindow::capture() const {
  const auto& captured = window_->last_capture();
  return RgbaImage{static_cast<std::uint32_t>(captured.width),
                   static_cast<std::uint32_t>(captured.height), captured.rgba};
}

double reference_difference(const RgbaImage& capture, std::string_view name) {
  std::filesystem::path reference = std::filesystem::path(QUORVAN_SOURCE_DIR) / "client-gui" /
                                    "assets" / "reference" / (std::string(name) + ".png");
  std::filesystem::path seen = std::filesystem::path(QUORVAN_BINARY_DIR) / "client-gui" /
                               (std::string(name) + ".seen.png");
  if (auto png = client_gui::encode_rgba_png(capture.width, capture.height, capture.rgba)) {
    std::ofstream(seen, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  if (std::getenv("QUORVAN_WRITE_REFERENCES") != nullptr) {
    std::filesystem::create_directories(reference.parent_path());
    (void)write_png(reference, capture);
  }
  auto expected = read_png(reference);
  // A missing or unreadable reference counts as wholly different, so the check fails instead of
  // passing unseen.
  if (!expected) return 1.0;
  return differing_share(capture, *expected, 48);
}

std::filesystem::path keep_screenshot(const RgbaImage& capture, std::string_view name) {
  const std::filesystem::path folder =
      std::filesystem::path(QUORVAN_BINARY_DIR) / "client-gui" / "screens";
  std::filesystem::create_directories(folder);
  const auto file = folder / (std::string(name) + ".png");
  if (write_png(file, capture)) {
    std::printf("screenshot %s\n", file.c_str());
  } else {
    std::printf("screenshot %s not written\n", file.c_str());
  }
  return file;
}

}  // namespace quorvan::test
