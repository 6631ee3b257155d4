// The demonstration mode's command line, window and frame. The frame draws the main views the
// normal window draws, over the sample of ui_demo_sample.cpp, and answers their commands on the
// sample alone: nothing is sent, saved or written but the one screenshot.

#include "client_gui/ui_demo.hpp"

#include <imgui.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "client_gui/client_app.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/widgets/png_writer.hpp"
#include "client_gui/widgets/theme.hpp"
#include "platform/files/file_io.hpp"

namespace quorvan::client_gui {

namespace {

constexpr std::array<std::string_view, 5> kStateNames{"idle", "connecting", "waiting", "routing",
                                                      "recovering"};
constexpr std::array<std::string_view, 5> kPageNames{"library", "my-games", "game", "settings",
                                                     "diagnostics"};

// An optional single "+", then one or more decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A whole decimal number as a 32-bit float.
std::optional<float> parse_points(std::string_view text) {
  if (text.empty()) return std::nullopt;
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <std::size_t N>
std::optional<std::uint8_t> index_of(const std::array<std::string_view, N>& names,
                                     std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The picture's bytes as unpremultiplied RGBA: a partly transparent pixel's colour is divided by
// its alpha again.
std::vector<std::uint8_t> unpremultiplied(std::vector<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned alpha = rgba[i + 3];
    if (alpha == 0 || alpha == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      const double scaled = static_cast<double>(rgba[i + c]) * 255.0 / alpha + 0.5;
      rgba[i + c] = static_cast<std::uint8_t>(std::min(scaled, 255.0));
    }
  }
  return rgba;
}

void write_screenshot(const std::string& path, const client_gui::GuiWindow::Capture& picture) {
  auto png = encode_rgba_png(static_cast<std::uint32_t>(picture.width),
                             static_cast<std::uint32_t>(picture.height),
                             unpremultiplied(picture.rgba));
  std::string failure;
  if (!png) {
    failure = "the window gave no picture";
  } else {
    std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    if (auto written = platform::write_file_atomically(path, bytes, 0644); !written) {
      failure = written.error().text;
    }
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "screenshot %s: %s\n", path.c_str(), failure.c_str());
  }
}

// The screenshot steps of a frame: the command on the sixth frame, the picture on the frame
// after it, then the close.
void screenshot_step(DemoApp& app, client_gui::GuiWindow& window) {
  if (!app.screenshot_path || app.screenshot_taken) return;
  if (app.screenshot_requested) {
    app.screenshot_taken = true;
    window.capture_frames(false);
    write_screenshot(*app.screenshot_path, window.last_capture());
    window.request_close();
    return;
  }
  if (app.frames >= kUiDemoScreenshotFrame) {
    app.screenshot_requested = true;
    // This frame is read back once drawn; the next frame takes the picture.
    window.capture_frames(true);
  }
  window.repaint_after(std::chrono::milliseconds(0));
}

ViewContext demo_view_context(const DemoApp& app, client_gui::GuiWindow& window) {
  ViewContext context;
  // The sample routes through the route service's status alone: there is no Gen2 controller whose
  // status line the views would show.
  context.status_text = std::string(kUiDemoStatusLine);
  context.version = std::string(kVersion);
  context.logo_texture = app.logo_texture;
  context.account = app.account;
  context.relay_regions = app.relay_regions;
  context.legacy_connection = app.connection;
  context.service_status = app.status ? &*app.status : nullptr;
  context.routed_game = app.active_game;
  context.can_connect = app.live_state == LiveSampleState::idle;
  context.window = &window;
  context.now_unix = demo_clock_unix();
  if (app.view_state.page == Page::Game) {
    context.missing_location_paths = &app.view_state.missing_location_paths;
  }
  context.update_action_state = 2;
  return context;
}

}  // namespace

void answer_demo_command(DemoApp& app, ViewCommand command) {
  std::visit(
      [&app](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, view_command::LegacyConnect>) {
          // No view of the main area asks for this today; the answer stays for when one does.
          apply_live_sample(app, LiveSampleState::routing, c.game);
        } else if constexpr (std::is_same_v<C, view_command::Disconnect> ||
                             std::is_same_v<C, view_command::PauseRouting>) {
          apply_live_sample(app, LiveSampleState::idle, std::nullopt);
        } else if constexpr (std::is_same_v<C, view_command::ApplyRoutePreferences>) {
          // Nothing is sent: the change counts as applied.
          settings_saved_notice(app.view_state, c.live_check, RouteApplyOutcome(std::uint8_t{0}));
        }
        // Every other command needs the route service, the account or the disk: dropped.
      },
      command);
}

base::Result<UiDemoOptions> parse_ui_demo_options(std::span<const std::string> arguments) {
  UiDemoOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool takes_value = argument == "--games" || argument == "--state" ||
                             argument == "--page" || argument == "--search" ||
                             argument == "--size" || argument == "--screenshot";
    if (takes_value && i + 1 == arguments.size()) {
      return base::fail(argument + " needs a value");
    }
    if (argument == "--games") {
      auto count = parse_count(arguments[++i]);
      if (!count) return base::fail("--games needs a number");
      options.games = *count;
    } else if (argument == "--state") {
      const std::string& value = arguments[++i];
      auto state = index_of(kStateNames, value);
      if (!state) return base::fail("unknown state " + value);
      options.state = static_cast<LiveSampleState>(*state);
    } else if (argument == "--page") {
      const std::string& value = arguments[++i];
      auto page = index_of(kPageNames, value);
      if (!page) return base::fail("unknown page " + value);
      options.page = static_cast<DemoPage>(*page);
    } else if (argument == "--search") {
      options.search = arguments[++i];
    } else if (argument == "--size") {
      std::string_view value = arguments[++i];
      const auto x = value.find('x');
      std::optional<float> width, height;
      if (x != std::string_view::npos) {
        width = parse_points(value.substr(0, x));
        height = parse_points(value.substr(x + 1));
      }
      if (!width || !height) return base::fail("--size needs WIDTHxHEIGHT");
      options.width = *width;
      options.height = *height;
    } else if (argument == "--screenshot") {
      options.screenshot = arguments[++i];
    } else if (argument == "--destinations") {
      options.show_destinations = true;
    } else if (argument == "--no-destinations") {
      options.show_destinations = false;
    } else if (argument == "--manual") {
      options.manual = true;
    } else if (argument == "--customer") {
      options.customer = true;
    } else if (argument != kUiDemoArgument) {
      return base::fail("unknown argument " + argument);
    }
  }
  if (options.games > kMostSampleGames) {
    return base::fail("--games " + std::to_string(options.games) +
                      " is more sample games than the demonstration holds (at most " +
                      std::to_string(kMostSampleGames) + ")");
  }
  return options;
}

client_gui::GuiWindowOptions ui_demo_window_options(const UiDemoOptions& options) {
  client_gui::GuiWindowOptions window;
  window.title = std::string(kUiDemoTitle);
  // A size the window system cannot take is clamped to one point.
  auto points = [](float value) {
    if (!std::isfinite(value) || value < 1) return 1;
    return value > 16384 ? 16384 : static_cast<int>(std::lround(value));
  };
  window.width = points(options.width);
  window.height = points(options.height);
  window.resizable = !options.screenshot.has_value();
  window.icon_rgba = logo_pixels();
  window.font_sizes = view_font_sizes();
  return window;
}

void update_demo_frame(DemoApp& app, client_gui::GuiWindow& window) {
  ++app.frames;
  screenshot_step(app, window);
  theme::bind_window(&window);
  ViewContext context = demo_view_context(app, window);
  GameCardTables tables = demo_card_tables(app);
  std::vector<ViewCommand> commands;
  theme::full_window("##quorvan_demo", theme::kCentralFill, ImVec2(0, 0), theme::WindowLayer::base,
                     [&] {
                       ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
                       // The customer presentation is the Gen2 window; the standard sample
                       // shows the route service's first-generation route in the legacy layout.
                       commands = show_demo_main_area(app.view_state, context,
                                                      app.customer ? &tables : nullptr);
                       ImGui::PopStyleVar();
                     });
  for (auto& command : commands) answer_demo_command(app, std::move(command));
}

int run_ui_demo(std::span<const std::string> arguments) {
  auto options = parse_ui_demo_options(arguments);
  if (!options) {
    std::fprintf(stderr, "--ui-demo: %s\n", options.error().message.c_str());
    return 2;
  }
  auto window = client_gui::GuiWindow::open(ui_demo_window_options(*options));
  if (!window) {
    std::fprintf(stderr, "Error: %s\n", window.error().message.c_str());
    return 1;
  }
  auto app = create_demo_app(std::move(*options), **window);
  (*window)->run([&app](client_gui::GuiWindow& w) { update_demo_frame(*app, w); });
  app.reset();
  window->reset();
  return 0;
}

}  // namespace quorvan::client_gui
