// One client frame, from the new frame to the finished render, in a window on a virtual display
// of the bench's own: Browse games with a catalogue of 512 games (the sidebar and the card grid,
// only the visible rows laid out); and the route panel with 200 relay sites (a synthetic table
// drawn by the routine that draws the production sites), an 8-hop chain with measured legs and the
// live connection figures; and the demonstration's library page at its default 512 sample games,
// drawn by its own frame. Goal: 4 ms a frame or less in a release build on Mesa's software
// renderer. Each runs with the renderer's threads as the window tests have them
// (renderer_threads:2) and at the renderer's own default, a thread per core (renderer_threads:0).
// Each frame changes what a player's frames change: the live connection figures of the route
// panel take new values every frame, and over Browse games and the library page the pointer
// moves to another card every frame. The window draws again only what changed, so a frame that
// changed nothing would cost little more than the copy to the display.
//
// The route panel moved every frame, as a page being scrolled moves it, changes the whole window:
// goal 8 ms median and 10 ms p95 on two renderer threads, the frame function (the views' own
// work) 1 ms or less; beside it in the same run the empty window drawn again whole, the floor of a
// whole-window frame (the clear and the copy to the display). Those report the median and the
// 95th percentile of the frames, the frame function's median and 95th percentile, the process's
// CPU time a frame (the renderer's threads with it), and what the last frame's triangles cover:
// in window pixels per pixel, the share of the window's pixels shaded twice or more, and the
// map's pixels that something drawn before the map covers (none, when nothing is drawn under the
// opaque map). With QUORVAN_BENCH_SCREENSHOTS naming a folder, the moved route map's frame is
// written there, to compare two builds' pictures.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_core/routing/relay_sites.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/views/route_map.hpp"
#include "client_gui/widgets/png_writer.hpp"
#include "client_gui/widgets/theme.hpp"
#include "client_gui/ui_demo.hpp"
#include "client_gui/view_state.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace {

using namespace quorvan;

std::vector<client_core::RelaySite> synthetic_sites(std::deque<std::string>& names) {
  std::vector<client_core::RelaySite> sites;
  for (int i = 0; i < 200; ++i) {
    names.push_back("bench-relay-" + std::to_string(i));
    names.push_back("City " + std::to_string(i));
    const float longitude = -10.0F + static_cast<float>(i % 20) * 14.0F;
    const float latitude = 60.0F - static_cast<float>(i / 20) * 11.0F;
    sites.push_back({names[names.size() - 2], names.back(),
                     {i % 2 == 0 ? 8.0F : -8.0F, i % 3 == 0 ? -9.0F : 9.0F}, longitude, latitude});
  }
  return sites;
}

// The test display caps the renderer at two threads; argument 0 lifts the cap for this run.
void choose_renderer_threads(benchmark::State& state, testing::ScopedEnvironment& environment) {
  if (state.range(0) == 0) {
    environment.unset("LP_NUM_THREADS");
    state.SetLabel("renderer's default threads");
  } else {
    state.SetLabel("2 renderer threads");
  }
}

// The share of the window's pixels a frame drew again, summed over the frames.
double redrawn_share(const client_gui::GuiWindow& window, int width, int height) {
  double pixels = 0;
  for (const auto& area : window.redrawn_areas()) {
    pixels += static_cast<double>(area.right - area.left) * static_cast<double>(area.bottom - area.top);
  }
  return pixels / (static_cast<double>(width) * static_cast<double>(height));
}

// The pointer over another place of a grid of the window's content each frame, as a player's
// pointer crossing the cards.
void move_pointer(client_gui::GuiWindow& window, std::int64_t frame) {
  client_gui::SynthesisedInput input;
  input.pointer = std::pair{260.0F + static_cast<float>(frame % 7) * 95.0F,
                            150.0F + static_cast<float>((frame / 7) % 5) * 110.0F};
  window.synthesise(std::move(input));
}

// Milliseconds per frame beside the benchmark's own time.
template <class Frame>
void time_frames(benchmark::State& state, client_gui::GuiWindow& window, int width, int height,
                 const Frame& frame) {
  window.draw_frame(frame);
  std::chrono::duration<double, std::milli> spent{0};
  std::int64_t frames = 0;
  double redrawn = 0;
  for (auto _ : state) {
    move_pointer(window, frames++);
    auto start = std::chrono::steady_clock::now();
    window.draw_frame(frame);
    spent += std::chrono::steady_clock::now() - start;
    redrawn += redrawn_share(window, width, height);
  }
  const auto count = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["ms_per_frame"] = benchmark::Counter(spent.count() / count);
  state.counters["redrawn_share"] = benchmark::Counter(redrawn / count);
}

void BM_BrowseGamesFrame(benchmark::State& state) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  testing::ScopedEnvironment renderer;
  choose_renderer_threads(state, renderer);
  client_gui::GuiWindowOptions options;
  options.title = "Quorvan frame bench";
  options.width = 960;
  options.height = 700;
  options.font_sizes = {11, 11.5F, 12, 12.5F, 13, 14, 15, 16, 22, 30};
  auto window = client_gui::GuiWindow::open(options);
  if (!window) {
    state.SkipWithError(window.error().message.c_str());
    return;
  }
  client_gui::theme::apply_client_style();
  client_gui::ViewState view = client_gui::new_view_state(std::nullopt);
  std::vector<api_types::GameCatalogEntry> games;
  for (int i = 0; i < 512; ++i) {
    api_types::GameCatalogEntry entry;
    entry.id = "id-" + std::to_string(i);
    entry.slug = "game-" + std::to_string(i);
    entry.display_name = "Voyage " + std::to_string(i);
    games.push_back(std::move(entry));
  }
  client_gui::install_library_games(view, std::move(games));
  client_gui::ViewContext context;
  context.account = api_types::AccountResponse{"bench@example.test", false};
  client_gui::GameCardTables tables;
  const auto frame = [&](client_gui::GuiWindow& w) {
    client_gui::theme::bind_window(&w);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
    (void)client_gui::show_main_area(view, context, &tables, nullptr, true);
    ImGui::End();
    ImGui::PopStyleVar();
  };
  time_frames(state, **window, options.width, options.height, frame);
  // The window goes with this benchmark: the theme must not keep drawing with its fonts.
  client_gui::theme::bind_window(nullptr);
}
BENCHMARK(BM_BrowseGamesFrame)
    ->ArgName("renderer_threads")
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The CPU time the whole process has used, the renderer's threads included: what a frame costs
// the machine, which a loaded machine does not stretch as it stretches the frame's wall time.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Each frame's time, and the median and 95th percentile of them as counters.
class FrameTimes {
 public:
  void add(std::chrono::steady_clock::duration spent) {
    times_.push_back(std::chrono::duration<double, std::milli>(spent).count());
  }
  void report(benchmark::State& state, const std::string& name) {
    if (times_.empty()) return;
    state.counters[name + "_median_ms"] = percentile(0.5);
    state.counters[name + "_p95_ms"] = percentile(0.95);
  }

 private:
  double percentile(double share) {
    const auto at = static_cast<std::size_t>(
        std::min<double>(std::ceil(share * static_cast<double>(times_.size())) - 1,
                         static_cast<double>(times_.size() - 1)));
    std::nth_element(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(at), times_.end());
    return times_[at];
  }
  std::vector<double> times_;
};

// What the last frame's triangles cover, as the renderer shades them (the pixels whose centres
// lie inside, a centre on an edge shaded by the triangle the edge's top-left side belongs to, so
// that two triangles sharing an edge shade each pixel once): the pixels covered, over the
// window's; the share of the window's pixels shaded twice or more (a text, a line or a dot over
// what lies under it, a fill over a fill); and those of `under` covered by what was drawn before
// the first command that samples `texture`, which should lie on top of nothing.
struct Coverage {
  double per_pixel = 0;
  double twice = 0;
  double under = 0;
  std::vector<std::uint16_t> shaded;  // how often each pixel was shaded, counted up to two
};

// Whether the pixel centre (x, y) lies in the triangle whose edges `edges` holds, each as its
// start and its direction along the triangle's turn.
struct Edge {
  ImVec2 from;
  ImVec2 along;
  bool inside(float x, float y) const {
    const float w = along.x * (y - from.y) - along.y * (x - from.x);
    // Of an edge a centre lies on, the left and the top ones shade it.
    return w > 0 || (w == 0 && (along.y < 0 || (along.y == 0 && along.x > 0)));
  }
};

Coverage frame_coverage(int width, int height, const client_gui::GuiWindow::PixelArea& area,
                        std::optional<std::uint64_t> texture) {
  Coverage coverage;
  const ImDrawData* data = ImGui::GetDrawData();
  if (data == nullptr) return coverage;
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> before(pixels);
  std::vector<std::uint16_t> shaded(pixels);
  bool reached = !texture.has_value();
  double covered = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList& list = *data->CmdLists[n];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback != nullptr) continue;
      if (texture && reinterpret_cast<std::uintptr_t>(cmd.TextureId) == *texture) reached = true;
      const int clip_left = std::max(0, static_cast<int>(cmd.ClipRect.x));
      const int clip_top = std::max(0, static_cast<int>(cmd.ClipRect.y));
      const int clip_right = std::min(width, static_cast<int>(cmd.ClipRect.z));
      const int clip_bottom = std::min(height, static_cast<int>(cmd.ClipRect.w));
      const ImDrawIdx* index = list.IdxBuffer.Data + cmd.IdxOffset;
      const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
      for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
        // At the renderer's precision, 1/256 of a pixel.
        const auto snapped = [](ImVec2 p) {
          return ImVec2(std::round(p.x * 256) / 256, std::round(p.y * 256) / 256);
        };
        const ImVec2 a = snapped(vertices[index[i]].pos);
        const ImVec2 b = snapped(vertices[index[i + 1]].pos);
        const ImVec2 c = snapped(vertices[index[i + 2]].pos);
        const float doubled = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        if (doubled == 0) continue;
        const float sign = doubled > 0 ? 1.0F : -1.0F;
        const auto edge = [sign](ImVec2 p, ImVec2 q) {
          return Edge{p, ImVec2(sign * (q.x - p.x), sign * (q.y - p.y))};
        };
        const std::array<Edge, 3> edges{edge(a, b), edge(b, c), edge(c, a)};
        const int left = std::max(clip_left, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
        const int right = std::min(clip_right, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
        const int top = std::max(clip_top, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
        const int bottom = std::min(clip_bottom, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
        for (int y = top; y < bottom; ++y) {
          for (int x = left; x < right; ++x) {
            const float px = static_cast<float>(x) + 0.5F;
            const float py = static_cast<float>(y) + 0.5F;
            if (!std::all_of(edges.begin(), edges.end(),
                             [&](const Edge& e) { return e.inside(px, py); })) {
              continue;
            }
            covered += 1;
            const auto at = static_cast<std::size_t>(y * width + x);
            if (shaded[at] == 1) coverage.twice += 1;
            if (shaded[at] < 2) ++shaded[at];
            if (!reached) before[at] = 1;
          }
        }
      }
    }
  }
  for (int y = std::max(area.top, 0); y < std::min(area.bottom, height); ++y) {
    for (int x = std::max(area.left, 0); x < std::min(area.right, width); ++x) {
      coverage.under += before[static_cast<std::size_t>(y * width + x)];
    }
  }
  coverage.per_pixel = covered / static_cast<double>(pixels);
  coverage.twice /= static_cast<double>(pixels);
  coverage.shaded = std::move(shaded);
  return coverage;
}

std::string screenshot_folder() {
  const char* folder = std::getenv("QUORVAN_BENCH_SCREENSHOTS");
  return folder == nullptr ? std::string() : std::string(folder);
}

// An RGBA picture as <name>.png in the screenshot folder.
void write_png(const std::string& name, int width, int height, const std::vector<std::uint8_t>& rgba) {
  const auto png = client_gui::encode_rgba_png(static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height), rgba);
  if (!png) return;
  std::ofstream(std::filesystem::path(screenshot_folder()) / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// The route panel with 200 relay sites and an eight-hop chain in a window of its own; `top` is
// where the panel starts, below the window's top.
class RoutePanelBench {
 public:
  static constexpr int kWidth = 960;
  static constexpr int kHeight = 700;

  explicit RoutePanelBench(benchmark::State& state) {
    choose_renderer_threads(state, renderer_);
    client_gui::GuiWindowOptions options;
    options.title = "Quorvan frame bench";
    options.width = kWidth;
    options.height = kHeight;
    options.font_sizes = client_gui::route_map_font_sizes();
    auto opened = client_gui::GuiWindow::open(options);
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    window = std::move(*opened);
    // The client's own colours, as a player's window draws them: the toolkit's defaults are
    // translucent where the client's are opaque.
    client_gui::theme::apply_client_style();
    sites_ = synthetic_sites(names_);
    std::vector<std::string> chain;
    for (std::size_t i = 0; i < 8; ++i) chain.emplace_back(client_core::relay_sites()[i].relay_id);
    game_.relay_path = chain;
    map.latencies.client_relay_ms[chain.front()] = 20;
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      map.latencies.relay_pair_ms[{chain[i], chain[i + 1]}] = 30 + static_cast<std::uint32_t>(i);
    }
    map.latencies.relay_destination_ms[chain.back()] = 5;
    records = {{7, 18, chain, api_types::V1Gen2RelayMetrics{41, 3, 5}}};
  }
  ~RoutePanelBench() { client_gui::theme::bind_window(nullptr); }
  RoutePanelBench(const RoutePanelBench&) = delete;
  RoutePanelBench& operator=(const RoutePanelBench&) = delete;

  // One frame, and the time the frame function took in it.
  std::chrono::steady_clock::duration draw(float top) {
    std::chrono::steady_clock::duration function{};
    window->draw_frame([&](client_gui::GuiWindow& w) {
      const auto start = std::chrono::steady_clock::now();
      client_gui::theme::bind_window(&w);  // as the client's frame does
      const ImGuiViewport* viewport = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(viewport->Pos);
      ImGui::SetNextWindowSize(viewport->Size);
      ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::SetCursorPosY(top);
      client_gui::show_route_panel_of_sites(map, w, "bench", game_, records, true, false, sites_);
      ImGui::End();
      function = std::chrono::steady_clock::now() - start;
    });
    return function;
  }

  // With QUORVAN_BENCH_SCREENSHOTS naming a folder, one more frame at `top`, written there as
  // <name>.png: what the benchmark drew, to compare between builds.
  void keep_screenshot(float top, const std::string& name) {
    if (screenshot_folder().empty()) return;
    window->capture_frames(true);
    (void)draw(top);
    window->capture_frames(false);
    const auto& frame = window->last_capture();
    write_png(name, frame.width, frame.height, frame.rgba);
  }

  // The coverage counters of the last frame; with QUORVAN_BENCH_SCREENSHOTS naming a folder, its
  // pixels as <name>.png too, white where shaded twice or more, grey where once, to find what
  // shades them again.
  void report_coverage(benchmark::State& state, const std::string& name) {
    if (!map.canvas) return;
    const client_gui::GuiWindow::PixelArea area{
        static_cast<int>(std::ceil(map.canvas->left)), static_cast<int>(std::ceil(map.canvas->top)),
        static_cast<int>(map.canvas->left + map.canvas->width),
        static_cast<int>(map.canvas->top + map.canvas->height)};
    std::optional<std::uint64_t> layer;
    if (auto texture = window->texture(client_gui::kRouteMapLayerTexture)) layer = texture->id;
    const auto coverage = frame_coverage(kWidth, kHeight, area, layer);
    state.counters["covered_per_pixel"] = coverage.per_pixel;
    state.counters["shaded_twice_share"] = coverage.twice;
    state.counters["under_map_pixels"] = coverage.under;
    if (screenshot_folder().empty()) return;
    std::vector<std::uint8_t> rgba;
    rgba.reserve(coverage.shaded.size() * 4);
    for (const std::uint16_t times : coverage.shaded) {
      const std::uint8_t shade = times >= 2 ? 255 : (times == 1 ? 64 : 0);
      rgba.insert(rgba.end(), {shade, shade, shade, 255});
    }
    write_png(name, kWidth, kHeight, rgba);
  }

 private:
  // Before the window, which goes first.
  test::TemporaryMachine machine_;
  test::XvfbDisplay display_;
  testing::ScopedEnvironment renderer_;

 public:
  std::unique_ptr<client_gui::GuiWindow> window;
  client_gui::RouteMapState map;
  std::vector<api_types::V1Gen2MapDestination> records;

 private:
  std::deque<std::string> names_;
  std::vector<client_core::RelaySite> sites_;
  client_core::SavedGame game_;
};

// The live connection figures take new values every frame, the rest of the panel stays.
void BM_RoutePanelFrame(benchmark::State& state) {
  RoutePanelBench bench(state);
  if (!bench.window) return;
  bench.draw(8);
  FrameTimes frames;
  FrameTimes functions;
  std::uint32_t count = 0;
  double redrawn = 0;
  double mode_changes = 0;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    ++count;
    bench.records.front().relay_metrics = api_types::V1Gen2RelayMetrics{
        static_cast<std::uint16_t>(40 + count % 9), static_cast<std::uint16_t>(2 + count % 4),
        static_cast<std::uint16_t>(count % 13)};
    const auto start = std::chrono::steady_clock::now();
    functions.add(bench.draw(8));
    frames.add(std::chrono::steady_clock::now() - start);
    redrawn += redrawn_share(*bench.window, RoutePanelBench::kWidth, RoutePanelBench::kHeight);
    mode_changes += static_cast<double>(bench.window->draw_mode_changes());
  }
  state.counters["redrawn_share"] =
      benchmark::Counter(redrawn / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
  // Each costs the software renderer a copy of its whole state.
  state.counters["mode_changes_per_frame"] =
      mode_changes / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["cpu_ms_per_frame"] =
      (process_cpu_ms() - cpu_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  frames.report(state, "frame");
  functions.report(state, "function");
}
BENCHMARK(BM_RoutePanelFrame)
    ->ArgName("renderer_threads")
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The panel one pixel lower than the frame before, then back up after 24, as a page scrolled
// line by line moves it: every frame draws the whole panel again.
void BM_RouteMapMovedFrame(benchmark::State& state) {
  RoutePanelBench bench(state);
  if (!bench.window) return;
  bench.draw(8);
  FrameTimes frames;
  FrameTimes functions;
  std::uint32_t count = 0;
  double redrawn = 0;
  double mode_changes = 0;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    ++count;
    const auto top = static_cast<float>(8 + count % 24);
    const auto start = std::chrono::steady_clock::now();
    functions.add(bench.draw(top));
    frames.add(std::chrono::steady_clock::now() - start);
    redrawn += redrawn_share(*bench.window, RoutePanelBench::kWidth, RoutePanelBench::kHeight);
    mode_changes += static_cast<double>(bench.window->draw_mode_changes());
  }
  state.counters["redrawn_share"] =
      benchmark::Counter(redrawn / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
  // Each costs the software renderer a copy of its whole state.
  state.counters["mode_changes_per_frame"] =
      mode_changes / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["cpu_ms_per_frame"] =
      (process_cpu_ms() - cpu_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  frames.report(state, "frame");
  functions.report(state, "function");
  const std::string name = "route-map-moved-" + std::to_string(state.range(0));
  // Measured on a frame at the panel's first place, whatever place the last run left it at.
  (void)bench.draw(8);
  bench.report_coverage(state, name + "-shaded");
  bench.keep_screenshot(8, name);
}
BENCHMARK(BM_RouteMapMovedFrame)
    ->ArgName("renderer_threads")
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The floor of a whole-window frame: the window with nothing on it, its background changed every
// frame so that all of it is drawn again.
void BM_EmptyWindowFrame(benchmark::State& state) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  testing::ScopedEnvironment renderer;
  choose_renderer_threads(state, renderer);
  client_gui::GuiWindowOptions options;
  options.title = "Quorvan frame bench";
  options.width = RoutePanelBench::kWidth;
  options.height = RoutePanelBench::kHeight;
  options.font_sizes = client_gui::route_map_font_sizes();
  auto window = client_gui::GuiWindow::open(options);
  if (!window) {
    state.SkipWithError(window.error().message.c_str());
    return;
  }
  std::uint32_t count = 0;
  const auto frame = [&](client_gui::GuiWindow&) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    const float shade = count % 2 == 0 ? 0.05F : 0.06F;
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(shade, shade, shade, 1));
    ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    ImGui::PopStyleColor();
  };
  (*window)->draw_frame(frame);
  FrameTimes frames;
  double redrawn = 0;
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    ++count;
    const auto start = std::chrono::steady_clock::now();
    (*window)->draw_frame(frame);
    frames.add(std::chrono::steady_clock::now() - start);
    redrawn += redrawn_share(**window, options.width, options.height);
  }
  state.counters["redrawn_share"] =
      benchmark::Counter(redrawn / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
  state.counters["cpu_ms_per_frame"] =
      (process_cpu_ms() - cpu_before) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  frames.report(state, "frame");
}
BENCHMARK(BM_EmptyWindowFrame)
    ->ArgName("renderer_threads")
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

void BM_DemoLibraryFrame(benchmark::State& state) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  testing::ScopedEnvironment renderer;
  choose_renderer_threads(state, renderer);
  const client_gui::UiDemoOptions options;  // the library page of 512 games, routing
  const auto window_options = client_gui::ui_demo_window_options(options);
  auto window = client_gui::GuiWindow::open(window_options);
  if (!window) {
    state.SkipWithError(window.error().message.c_str());
    return;
  }
  auto app = client_gui::create_demo_app(options, **window);
  time_frames(state, **window, window_options.width, window_options.height,
              [&](client_gui::GuiWindow& w) { client_gui::update_demo_frame(*app, w); });
  state.counters["games"] = static_cast<double>(app->view_state.game_list.size());
}
BENCHMARK(BM_DemoLibraryFrame)
    ->ArgName("renderer_threads")
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
