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

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include <chrono>

#include "client_core/relay_sites.hpp"
#include "client_gui/gui_window.hpp"
#include "client_gui/main_area.hpp"
#include "client_gui/route_map.hpp"
#include "client_gui/theme.hpp"
#include "client_gui/ui_demo.hpp"
#include "client_gui/view_state.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/temporary_machine.hpp"
#include "testing/xvfb_display.hpp"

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

void BM_RoutePanelFrame(benchmark::State& state) {
  test::TemporaryMachine machine;
  test::XvfbDisplay display;
  testing::ScopedEnvironment renderer;
  choose_renderer_threads(state, renderer);
  client_gui::GuiWindowOptions options;
  options.title = "Quorvan frame bench";
  options.width = 960;
  options.height = 700;
  options.font_sizes = client_gui::route_map_font_sizes();
  auto window = client_gui::GuiWindow::open(options);
  if (!window) {
    state.SkipWithError(window.error().message.c_str());
    return;
  }
  std::deque<std::string> names;
  const auto sites = synthetic_sites(names);
  client_gui::RouteMapState map;
  client_core::SavedGame game;
  std::vector<std::string> chain;
  for (std::size_t i = 0; i < 8; ++i) chain.emplace_back(client_core::relay_sites()[i].relay_id);
  game.relay_path = chain;
  map.latencies.client_relay_ms[chain.front()] = 20;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    map.latencies.relay_pair_ms[{chain[i], chain[i + 1]}] = 30 + static_cast<std::uint32_t>(i);
  }
  map.latencies.relay_destination_ms[chain.back()] = 5;
  std::vector<api_types::V1Gen2MapDestination> records{
      {7, 18, chain, api_types::V1Gen2RelayMetrics{41, 3, 5}}};
  const auto frame = [&](client_gui::GuiWindow& w) {
    client_gui::theme::bind_window(&w);  // as the client's frame does
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
    client_gui::show_route_panel_of_sites(map, w, "bench", game, records, true, false, sites);
    ImGui::End();
  };
  (*window)->draw_frame(frame);
  // The time per iteration is the time per frame; the live figures change every frame.
  std::uint32_t frames = 0;
  double redrawn = 0;
  for (auto _ : state) {
    ++frames;
    records.front().relay_metrics = api_types::V1Gen2RelayMetrics{
        static_cast<std::uint16_t>(40 + frames % 9), static_cast<std::uint16_t>(2 + frames % 4),
        static_cast<std::uint16_t>(frames % 13)};
    (*window)->draw_frame(frame);
    redrawn += redrawn_share(**window, options.width, options.height);
  }
  state.counters["redrawn_share"] =
      benchmark::Counter(redrawn / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
  client_gui::theme::bind_window(nullptr);
}
BENCHMARK(BM_RoutePanelFrame)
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
