#include "client_gui/views/route_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <gtest/gtest.h>
#include <imgui.h>

#include "client_gui/widgets/theme.hpp"
#include "support/client_window.hpp"
#include "support/png_file.hpp"
#include "testing/processes/xvfb_display.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

using api_types::V1Gen2MapDestination;
using api_types::V1Gen2RelayMetrics;

TEST(LiveConnection, FigureTexts) {
  V1Gen2RelayMetrics m{12, std::nullopt, 0};
  EXPECT_EQ(relay_ping_text(m), "12 ms");
  EXPECT_EQ(jitter_text(m), "Measuring\u2026");
  m.jitter_ms = 0;
  EXPECT_EQ(jitter_text(m), "0 ms");
  for (const auto& [permille, text] : std::vector<std::pair<std::uint16_t, std::string>>{
           {0, "0.0%"}, {5, "0.5%"}, {1000, "100.0%"}}) {
    m.loss_permille = permille;
    EXPECT_EQ(probe_loss_text(m), text);
  }
}

TEST(WorldImage, DecodesToTheMapFrame) {
  auto image = client_core::decode_png_rgba(world_image_png(), kWorldImageLimits);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1400u);
  EXPECT_EQ(image->height, 546u);
  // Sea in the middle of the Pacific, land in the middle of Australia.
  const auto pixel = [&](double lon, double lat) {
    const auto x = static_cast<std::size_t>((lon + 15) * 1400 / 293.2);
    const auto y = static_cast<std::size_t>((65 - lat) * 546 / 114.35);
    const auto* p = &image->rgba[(y * 1400 + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(200, 5), (std::array<int, 3>{20, 25, 27}));
  EXPECT_EQ(pixel(134, -25), (std::array<int, 3>{47, 55, 56}));
}

// The route panel alone in a window of its own on a display of the test's own.
class RouteMapWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    open_window(760, 640);
    game_.relay_path.clear();
    records_ = {V1Gen2MapDestination{7, 20, {"sgp-gen2-prod-01", "syd-gen2-prod-01"},
                                     V1Gen2RelayMetrics{41, 3, 5}}};
    state_.latencies.client_relay_ms["sgp-gen2-prod-01"] = 38;
    state_.latencies.relay_pair_ms[{"sgp-gen2-prod-01", "syd-gen2-prod-01"}] = 92;
    state_.latencies.relay_destination_ms["syd-gen2-prod-01"] = 4;
  }
  void TearDown() override { window_.reset(); }

  void open_window(int width, int height) {
    window_.reset();
    state_.world_texture.reset();
    state_.layer = {};
    client_gui::GuiWindowOptions options;
    options.title = "Quorvan route map test";
    options.width = width;
    options.height = height;
    options.font_sizes = route_map_font_sizes();
    auto opened = client_gui::GuiWindow::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    window_ = std::move(*opened);
    window_->record_texts(true);
    window_->capture_frames(true);
  }

  void frame(std::optional<client_gui::SynthesisedInput> input = std::nullopt) {
    if (input) window_->synthesise(std::move(*input));
    window_->draw_frame([this](client_gui::GuiWindow& w) {
      theme::bind_window(&w);  // as the client's frame does
      const ImGuiViewport* viewport = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(viewport->Pos);
      ImGui::SetNextWindowSize(viewport->Size);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(10 / 255.0F, 15 / 255.0F, 22 / 255.0F, 1));
      ImGui::Begin("##route-map-test", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top_);
      // The panel's cards span the width left on the line.
      card_right_ = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
      const bool changed =
          sites_
              ? show_route_panel_of_sites(state_, w, "alpha", game_, records_, true, false, *sites_)
              : show_route_panel(state_, w, "alpha", game_, records_, true, false);
      changed_ = changed || changed_;
      ImGui::End();
      ImGui::PopStyleColor();
    });
  }
  std::optional<client_gui::DrawnText> drawn(std::string_view text) const {
    for (const auto& item : window_->drawn_texts()) {
      if (item.text == text) return item;
    }
    return std::nullopt;
  }
  bool shown(std::string_view text) const { return drawn(text).has_value(); }
  void click(std::string_view text) {
    auto item = drawn(text);
    ASSERT_TRUE(item) << text;
    const std::pair<float, float> centre{(item->left + item->right) / 2,
                                         (item->top + item->bottom) / 2};
    frame(client_gui::SynthesisedInput{centre, false, "", false});
    frame(client_gui::SynthesisedInput{centre, true, "", false});
    frame(client_gui::SynthesisedInput{centre, false, "", false});
    frame(client_gui::SynthesisedInput{std::pair{1.0F, 1.0F}, false, "", false});
  }
  test::RgbaImage capture() const {
    const auto& c = window_->last_capture();
    return {static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height), c.rgba};
  }

  test::TemporaryMachine machine_;
  test::XvfbDisplay display_;
  std::unique_ptr<client_gui::GuiWindow> window_;
  RouteMapState state_;
  client_core::SavedGame game_;
  std::vector<V1Gen2MapDestination> records_;
  bool changed_ = false;
  float card_right_ = 0;
  float top_ = 0;  // how far the panel is moved down
  std::optional<std::vector<client_core::RelaySite>> sites_;
};

TEST_F(RouteMapWindow, AutomaticShowsTheRoutedChainItsEstimatesAndTheLiveFigures) {
  frame();
  frame();
  EXPECT_TRUE(shown("Route map"));
  EXPECT_TRUE(shown("Confirmed by recent UDP replies"));
  EXPECT_TRUE(shown("Est. total   134 ms"));
  EXPECT_TRUE(shown("\u2500 92 ms \u2500"));
  EXPECT_TRUE(shown("92 ms"));  // the leg's pill on the map
  EXPECT_TRUE(shown("Live connection"));
  EXPECT_TRUE(shown("41 ms"));
  EXPECT_TRUE(shown("3 ms"));
  EXPECT_TRUE(shown("0.5%"));
  EXPECT_LE(test::reference_difference(capture(), "route-map-automatic"), 0.005);
}

TEST_F(RouteMapWindow, ManualChainIsBuiltByClickingCitiesAndApplied) {
  records_.clear();
  state_.latencies = {};
  frame();
  frame();
  EXPECT_TRUE(shown("Waiting for a routed game reply"));
  EXPECT_FALSE(shown("Live connection"));
  // A click on a city switches to Manual and adds it.
  click("Frankfurt");
  EXPECT_TRUE(state_.manual_mode);
  EXPECT_EQ(state_.manual_hops, std::vector<std::string>{"fra-gen2-prod-01"});
  EXPECT_TRUE(shown("Est. total   Unmeasured"));
  click("Perth");
  EXPECT_EQ(state_.manual_hops, (std::vector<std::string>{"fra-gen2-prod-01", "perth-gen2-prod-01"}));
  EXPECT_TRUE(shown("UDP uses this chain. TCP uses the final relay."));
  EXPECT_TRUE(shown("Unsaved changes"));
  // Clicking a chosen city removes it.
  click("Frankfurt");
  EXPECT_EQ(state_.manual_hops, std::vector<std::string>{"perth-gen2-prod-01"});
  for (const char* city : {"Sydney", "Melbourne", "Adelaide", "Brisbane", "Singapore 1",
                           "Singapore 2", "Los Angeles", "Corwen"}) {
    click(city);
  }
  EXPECT_EQ(state_.manual_hops.size(), 8u);
  EXPECT_TRUE(shown("Eight hops selected. Remove a relay to add another."));
  EXPECT_LE(test::reference_difference(capture(), "route-map-manual"), 0.005);
  click("Frankfurt");
  EXPECT_EQ(state_.manual_hops.size(), 8u);
  EXPECT_FALSE(changed_);
  click("Apply route");
  EXPECT_TRUE(changed_);
  EXPECT_EQ(game_.relay_path, state_.manual_hops);
  EXPECT_FALSE(shown("Unsaved changes"));
  // Back to Automatic clears the saved path.
  changed_ = false;
  click("Automatic");
  EXPECT_TRUE(changed_);
  EXPECT_TRUE(game_.relay_path.empty());
  EXPECT_FALSE(state_.manual_mode);
}

}  // namespace
}  // namespace quorvan::client_gui

namespace quorvan::client_gui {
namespace {

TEST_F(RouteMapWindow, HopsAreReorderedByDraggingAndEditedWithKeys) {
  records_.clear();
  game_.relay_path = {"fra-gen2-prod-01", "perth-gen2-prod-01", "syd-gen2-prod-01"};
  frame();
  frame();
  ASSERT_TRUE(state_.manual_mode);
  ASSERT_TRUE(shown("1  Frankfurt"));
  // Drag the first hop onto the third.
  const auto centre = [this](std::string_view text) {
    auto item = drawn(text);
    EXPECT_TRUE(item) << text;
    return std::pair{(item->left + item->right) / 2, (item->top + item->bottom) / 2};
  };
  const auto from = centre("1  Frankfurt");
  const auto to = centre("3  Sydney");
  const auto pointer = [](std::pair<float, float> at, bool down) {
    client_gui::SynthesisedInput input;
    input.pointer = at;
    input.primary_down = down;
    return input;
  };
  frame(pointer(from, false));
  frame(pointer(from, true));
  frame(pointer({from.first + 8, from.second}, true));
  frame(pointer(to, true));
  frame(pointer(to, true));
  frame(pointer(to, false));
  frame(pointer({1.0F, 1.0F}, false));
  EXPECT_EQ(state_.manual_hops, (std::vector<std::string>{"perth-gen2-prod-01",
                                                          "syd-gen2-prod-01", "fra-gen2-prod-01"}));
  // A focused hop moves with the arrow keys and goes with Delete.
  click("3  Frankfurt");
  const auto press = [this](int key) {
    client_gui::SynthesisedInput input;
    input.pointer = std::pair{1.0F, 1.0F};
    input.keys = {key};
    frame(input);
    frame();
  };
  press(ImGuiKey_LeftArrow);
  EXPECT_EQ(state_.manual_hops[1], "fra-gen2-prod-01");
  press(ImGuiKey_RightArrow);
  EXPECT_EQ(state_.manual_hops[2], "fra-gen2-prod-01");
  press(ImGuiKey_Delete);
  EXPECT_EQ(state_.manual_hops,
            (std::vector<std::string>{"perth-gen2-prod-01", "syd-gen2-prod-01"}));
  // Nothing is saved until the route is applied.
  EXPECT_EQ(game_.relay_path.size(), 3u);
}

}  // namespace
}  // namespace quorvan::client_gui

namespace quorvan::client_gui {
namespace {

// The dots the map keeps drawn from one frame to the next follow what they show: the pointer's
// light on a site and the site table itself.
TEST_F(RouteMapWindow, SiteDotsFollowThePointerAndTheSiteTable) {
  records_.clear();
  sites_ = {{"alpha-relay", "Alpha City", {8, 0}, 20, 40}};
  frame();
  frame();
  // The label's box starts a point left of the text, which starts 8 points right of the dot.
  const auto dot_of = [this](std::string_view label) {
    auto item = drawn(label);
    EXPECT_TRUE(item) << label;
    if (!item) return std::pair{0.0F, 0.0F};
    return std::pair{item->left + 1 - 8, (item->top + item->bottom) / 2};
  };
  const auto pixel = [this](std::pair<float, float> at) {
    const auto& c = window_->last_capture();
    const auto x = static_cast<std::size_t>(at.first);
    const auto y = static_cast<std::size_t>(at.second);
    const auto* p = &c.rgba[(y * static_cast<std::size_t>(c.width) + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  constexpr std::array<int, 3> kAtRest{134, 146, 144};
  constexpr std::array<int, 3> kLit{245, 248, 252};
  const auto alpha = dot_of("Alpha City");
  EXPECT_EQ(pixel(alpha), kAtRest);
  frame(client_gui::SynthesisedInput{alpha, false, "", false});
  frame(client_gui::SynthesisedInput{alpha, false, "", false});
  EXPECT_EQ(pixel(alpha), kLit);
  frame(client_gui::SynthesisedInput{std::pair{1.0F, 1.0F}, false, "", false});
  frame();
  EXPECT_EQ(pixel(alpha), kAtRest);
  // Another table: the old dot goes, the new one is drawn.
  sites_ = {{"beta-relay", "Beta City", {8, 0}, 120, -10}};
  frame();
  frame();
  EXPECT_FALSE(shown("Alpha City"));
  EXPECT_NE(pixel(alpha), kAtRest);
  EXPECT_EQ(pixel(dot_of("Beta City")), kAtRest);
}

// In the client's own colours the hop chips are opaque and the edit bar's buttons, disabled with
// nothing to apply, lie on the card's plain fill: the card draws the chips' fills and text on it
// and the buttons mix their dimmed fills with it, which must give the pixels blending gives. A
// chip a shade short of opaque is blended over the card as before: the frames differ by no more
// than that shade; and the dimmed fill is half the button's colour over the card's.
TEST_F(RouteMapWindow, OpaqueChipsAndDimmedButtonsLookAsBlendedOverTheCard) {
  theme::apply_client_style();
  game_.relay_path = {"sgp-gen2-prod-01", "syd-gen2-prod-01", "perth-gen2-prod-01"};
  frame();
  frame();
  ASSERT_TRUE(shown("1  Singapore 1"));
  const auto apply = drawn("Apply route");
  ASSERT_TRUE(apply);
  EXPECT_FALSE(apply->enabled);
  const auto drawn_once = capture();
  ImVec4* colours = ImGui::GetStyle().Colors;
  for (const ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
    colours[c].w = 254.0F / 255.0F;
  }
  frame();
  frame();
  const auto blended = capture();
  EXPECT_EQ(test::differing_share(drawn_once, blended, 1), 0.0);
  EXPECT_GT(test::differing_share(drawn_once, blended, 0), 0.0);  // the chips were drawn each way
  // Left of its label, on the straight run of its fill.
  const auto x = static_cast<std::size_t>(apply->left + 6);
  const auto y = static_cast<std::size_t>((apply->top + apply->bottom) / 2);
  const std::uint8_t* p = &drawn_once.rgba[(y * drawn_once.width + x) * 4];
  const std::array<int, 3> accent{216, 255, 69};
  const std::array<int, 3> card{22, 27, 38};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(p[k], (accent[k] + card[k]) / 2.0, 1.0) << "channel " << k;
  }
}

// What the map keeps between frames (its label placement, its layer, drawn again only around a
// site the pointer lit) draws what a map drawn afresh draws: after a move of the panel, with a
// site lit, and with it at rest again.
TEST_F(RouteMapWindow, AKeptMapDrawsAsOneDrawnAfresh) {
  const auto afresh = [this](std::pair<float, float> pointer) {
    state_.layer = {};
    state_.labels = {};
    frame(client_gui::SynthesisedInput{pointer, false, "", false});
    return window_->last_capture().rgba;
  };
  const std::pair<float, float> away{1.0F, 1.0F};
  // The pixels two frames differ in, and the box around them.
  const auto differ = [this](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) return std::string("sizes differ");
    const auto width = static_cast<std::size_t>(window_->last_capture().width);
    std::size_t count = 0, left = SIZE_MAX, top = SIZE_MAX, right = 0, bottom = 0;
    for (std::size_t i = 0; i < a.size(); i += 4) {
      if (std::equal(&a[i], &a[i] + 4, &b[i])) continue;
      ++count;
      const std::size_t x = i / 4 % width, y = i / 4 / width;
      left = std::min(left, x), top = std::min(top, y);
      right = std::max(right, x), bottom = std::max(bottom, y);
    }
    if (count == 0) return std::string("none");
    return std::to_string(count) + " pixels in " + std::to_string(left) + "," + std::to_string(top) +
           " to " + std::to_string(right) + "," + std::to_string(bottom);
  };
  frame(client_gui::SynthesisedInput{away, false, "", false});
  frame(client_gui::SynthesisedInput{away, false, "", false});
  const auto before = window_->last_capture().rgba;
  top_ = 7;
  frame(client_gui::SynthesisedInput{away, false, "", false});
  const auto moved = window_->last_capture().rgba;
  EXPECT_NE(differ(moved, before), "none");
  EXPECT_EQ(differ(moved, afresh(away)), "none");
  const auto city = drawn("Frankfurt");
  ASSERT_TRUE(city);
  const std::pair<float, float> over{(city->left + city->right) / 2, (city->top + city->bottom) / 2};
  frame(client_gui::SynthesisedInput{over, false, "", false});
  frame(client_gui::SynthesisedInput{over, false, "", false});
  const auto lit = window_->last_capture().rgba;
  EXPECT_NE(differ(lit, moved), "none");
  EXPECT_EQ(differ(lit, afresh(over)), "none");
  frame(client_gui::SynthesisedInput{away, false, "", false});
  frame(client_gui::SynthesisedInput{away, false, "", false});
  EXPECT_EQ(differ(window_->last_capture().rgba, moved), "none");
}

}  // namespace
}  // namespace quorvan::client_gui

namespace quorvan::client_gui {
namespace {

// A chain of eight hops, every leg measured so that each leg reads as its longest text: the chain
// row keeps every item inside the card's margin of 14, each clear of the one before it, and names
// every hop in order.
TEST_F(RouteMapWindow, AnEightHopChainRowStaysInsideItsCard) {
  const std::vector<std::pair<std::string, std::string>> hops = {
      {"perth-gen2-prod-01", "Perth"},      {"adl-gen2-prod-01", "Adelaide"},
      {"mel-gen2-prod-01", "Melbourne"},    {"syd-gen2-prod-01", "Sydney"},
      {"bne-gen2-prod-01", "Brisbane"},     {"sgp-gen2-prod-01", "Singapore 1"},
      {"sgp-gen2-prod-02", "Singapore 2"},  {"lax-gen2-prod-01", "Los Angeles"}};
  std::vector<std::string> chain;
  for (const auto& hop : hops) chain.push_back(hop.first);
  state_.latencies = {};
  state_.latencies.client_relay_ms[chain.front()] = 180;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    state_.latencies.relay_pair_ms[{chain[i], chain[i + 1]}] = 100 + static_cast<std::uint32_t>(i);
  }
  state_.latencies.relay_destination_ms[chain.back()] = 190;
  struct Case {
    bool manual;
    std::string_view first_after;  // the row's items follow the last such text before `end`
    std::string_view end;
  };
  for (const Case& c : {Case{true, "Est. total   1091 ms", "Apply route"},
                        Case{false, "Your PC", "Est. total   1091 ms"}}) {
    SCOPED_TRACE(c.manual ? "Manual" : "Automatic");
    state_.shown_slug.reset();  // the panel takes the mode and chain from the saved game again
    game_.relay_path = c.manual ? chain : std::vector<std::string>{};
    records_ = {V1Gen2MapDestination{7, 20, c.manual ? std::vector<std::string>{} : chain, {}}};
    frame();
    frame();
    ASSERT_EQ(state_.manual_mode, c.manual);
    const auto& texts = window_->drawn_texts();
    const auto end = std::find_if(texts.begin(), texts.end(),
                                  [&](const auto& t) { return t.text == c.end; });
    ASSERT_NE(end, texts.end());
    const auto after = std::find_if(std::make_reverse_iterator(end), texts.rend(),
                                    [&](const auto& t) { return t.text == c.first_after; });
    ASSERT_NE(after, texts.rend());
    const std::vector<client_gui::DrawnText> row(after.base() - (c.manual ? 0 : 1), end);
    ASSERT_GE(row.size(), 2 * hops.size());
    std::size_t named = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto& item = row[i];
      EXPECT_LE(item.right, card_right_ - 14) << item.text;
      if (i > 0) {
        const auto& before = row[i - 1];
        const bool same_line = item.top < before.bottom && before.top < item.bottom;
        EXPECT_TRUE(same_line ? item.left > before.right : item.top >= before.bottom)
            << before.text << " then " << item.text;
      }
      if (named == hops.size()) continue;
      const std::string name = c.manual ? std::to_string(named + 1) + "  " + hops[named].second
                                        : hops[named].second;
      if (item.text == name) ++named;
    }
    EXPECT_EQ(named, hops.size());
    EXPECT_EQ(row.back().text, "Game server");
  }
}

}  // namespace
}  // namespace quorvan::client_gui

namespace quorvan::client_gui {
namespace {

// The map as a player reads it, beside the sidebar of the smallest window, alone in it and in a
// wide one, with the routed chain of
// Automatic and an eight-hop Manual chain through the crowded Australian cities: the world keeps
// its proportions, every dot shows, and every label sits nearer its own dot than any other,
// covering no dot, no leg of the chain and no other label.
TEST_F(RouteMapWindow, LabelsSitBesideTheirOwnDotsClearOfLegsAndEachOther) {
  const std::vector<std::string> eight = {
      "perth-gen2-prod-01", "syd-gen2-prod-01", "mel-gen2-prod-01", "adl-gen2-prod-01",
      "bne-gen2-prod-01",   "sgp-gen2-prod-01", "sgp-gen2-prod-02", "lax-gen2-prod-01"};
  const std::vector<std::string> routed = records_.front().relays;
  struct Case {
    int width;
    int height;
    bool manual;
    // Beside the sidebar of the smallest client window (a 478-point map) Sydney and Brisbane lie
    // closer together than a label is high, so there a label may be nearer a neighbour's dot,
    // joined to its own by its line; it still covers nothing.
    bool nearest_own = true;
  };
  for (const Case& c : {Case{534, 640, true, false}, Case{534, 640, false, false},
                        Case{760, 640, false}, Case{760, 640, true}, Case{1920, 900, false},
                        Case{1920, 900, true}}) {
    const std::string name =
        "route-map-labels-" + std::to_string(c.width) + (c.manual ? "-manual" : "-automatic");
    SCOPED_TRACE(name);
    open_window(c.width, c.height);
    state_.shown_slug.reset();
    game_.relay_path = c.manual ? eight : std::vector<std::string>{};
    frame();
    frame();
    ASSERT_EQ(state_.manual_mode, c.manual);
    ASSERT_TRUE(state_.canvas);
    const client_core::MapRect canvas = *state_.canvas;
    test::keep_screenshot(capture(), name);
    EXPECT_NEAR(canvas.width / canvas.height, 1120.0F / 437.0F, 0.02F);
    const auto& image = window_->last_capture();
    const auto pixel = [&](float x, float y) {
      const auto row = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width);
      const auto* p = &image.rgba[(row + static_cast<std::size_t>(x)) * 4];
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // The card's own fill just beside the map on either side: the world image ends at its edges.
    constexpr std::array<int, 3> kCard{22, 27, 38};
    const float middle = canvas.top + canvas.height / 2;
    EXPECT_EQ(pixel(canvas.left - 3, middle), kCard);
    EXPECT_EQ(pixel(canvas.left + canvas.width + 2, middle), kCard);

    const std::vector<std::string>& chain = c.manual ? eight : routed;
    std::vector<std::vector<client_core::MapPoint>> legs;
    client_core::MapPoint from{canvas.left + 38, canvas.top + canvas.height - 14};
    for (const auto& relay : chain) {
      const auto to = *client_core::relay_map_position(canvas, relay);
      std::vector<client_core::MapPoint> leg;
      for (int k = 0; k <= 200; ++k) {
        leg.push_back(client_core::route_arc_point(from, to, static_cast<float>(k) / 200));
      }
      legs.push_back(std::move(leg));
      from = to;
    }
    struct Placed {
      std::string label;
      client_core::MapPoint dot;
      float radius;
      client_gui::DrawnText box;
    };
    std::vector<Placed> sites;
    for (const auto& site : client_core::relay_sites()) {
      const auto box = drawn(site.label);
      ASSERT_TRUE(box) << site.label;
      const bool chained = std::find(chain.begin(), chain.end(), site.relay_id) != chain.end();
      sites.push_back({std::string(site.label), client_core::site_map_position(canvas, site),
                       chained ? 7.0F : 4.2F, *box});
    }
    const auto distance = [](const client_gui::DrawnText& b, client_core::MapPoint p) {
      const float dx = std::max({b.left - p.x, 0.0F, p.x - b.right});
      const float dy = std::max({b.top - p.y, 0.0F, p.y - b.bottom});
      return std::hypot(dx, dy);
    };
    for (const auto& site : sites) {
      // The dot is drawn where its city is and nothing drawn later covers it (left of a hop's
      // number when it is in the chain).
      const float x = site.radius > 5 ? site.dot.x - 4.5F : site.dot.x;
      EXPECT_EQ(pixel(x, site.dot.y), site.radius > 5 ? (std::array<int, 3>{216, 255, 69})
                                                      : (std::array<int, 3>{134, 146, 144}))
          << site.label << " dot";
      const float own = distance(site.box, site.dot);
      for (const auto& other : sites) {
        EXPECT_GT(distance(site.box, other.dot), other.radius)
            << site.label << " covers the dot of " << other.label;
        if (&other == &site) continue;
        if (c.nearest_own) {
          EXPECT_LT(own, distance(site.box, other.dot))
              << site.label << " is nearer the dot of " << other.label;
        }
        const bool overlap = site.box.left < other.box.right && other.box.left < site.box.right &&
                             site.box.top < other.box.bottom && other.box.top < site.box.bottom;
        EXPECT_FALSE(overlap) << site.label << " overlaps " << other.label;
      }
      for (std::size_t i = 0; i < legs.size(); ++i) {
        const bool crossed = std::any_of(legs[i].begin(), legs[i].end(), [&](auto p) {
          return p.x > site.box.left && p.x < site.box.right && p.y > site.box.top &&
                 p.y < site.box.bottom;
        });
        EXPECT_FALSE(crossed) << "leg " << i + 1 << " runs through " << site.label;
      }
    }
  }
}

}  // namespace
}  // namespace quorvan::client_gui
