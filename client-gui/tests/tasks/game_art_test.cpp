#include "client_gui/tasks/game_art.hpp"

#include <gtest/gtest.h>

#include <imgui.h>

#include <atomic>

#include "support/client_window.hpp"

namespace quorvan::client_gui {
namespace {

using namespace std::chrono_literals;

api_types::GameArtwork art(char digit) {
  return {std::string(64, digit), 64, 64, 100, 0};
}

// A picture of one colour per game: "1" red, any other digit fails to load.
std::optional<client_core::RgbaImage> fake_load(const client_core::RemoteApi&,
                                                const std::optional<std::filesystem::path>&,
                                                const api_types::GameArtwork& artwork) {
  if (artwork.sha256[0] != '1') return std::nullopt;
  client_core::RgbaImage image{8, 8, {}};
  for (int i = 0; i < 64; ++i) image.rgba.insert(image.rgba.end(), {250, 20, 20, 255});
  return image;
}

TEST(GameArt, PicturesLoadOffTheWindowThreadAndAreDrawnAsTextures) {
  test::ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  auto& window = client.window();
  std::atomic<int> loads{0};
  GameArtLoader loader(std::nullopt, [&](const auto& api, const auto& cache, const auto& a) {
    ++loads;
    return fake_load(api, cache, a);
  });
  auto t = GameArtClock::now();
  auto draw = [&](GameArtClock::time_point now) {
    window.draw_frame([&](client_gui::GuiWindow& w) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 200));
      ImGui::Begin("art", nullptr, ImGuiWindowFlags_NoDecoration);
      loader.poll_game_art_results(w, now);
      // Two views draw the same game in one frame: one load.
      loader.game_art_texture(w, 20, 20, 100, 100, art('1'), now);
      loader.game_art_texture(w, 120, 20, 140, 40, art('1'), now);
      loader.game_art_texture(w, 150, 20, 170, 40, art('2'), now);
      auto invalid = art('1');
      invalid.sha256[0] = 'A';
      loader.game_art_texture(w, 0, 0, 10, 10, invalid, now);
      ImGui::End();
    });
  };
  // Before the API is configured nothing starts.
  draw(t);
  EXPECT_EQ(loader.pending(), 0u);
  loader.configure_game_art({});
  loader.configure_game_art({});  // a second configuration starts no more workers
  draw(t);
  EXPECT_EQ(loader.pending(), 2u);
  ASSERT_TRUE(client.frames_until([&] {
    draw(t);
    return loader.pending() == 0;
  }, 200));
  EXPECT_TRUE(loader.has_texture(std::string(64, '1')));
  EXPECT_EQ(loader.failures(), 1u);
  EXPECT_EQ(loads, 2);
  draw(t);
  // The picture fills its rectangle: its middle is the picture's red.
  const auto& frame = window.last_capture();
  ASSERT_GT(frame.width, 60);
  const auto* p = &frame.rgba[(60 * static_cast<std::size_t>(frame.width) + 60) * 4];
  EXPECT_GT(p[0], 200);
  EXPECT_LT(p[1], 60);

  // The failed one is asked again only after 60 s.
  draw(t + 59s);
  EXPECT_EQ(loader.pending(), 0u);
  draw(t + 61s);
  EXPECT_EQ(loader.pending(), 1u);
}

}  // namespace
}  // namespace quorvan::client_gui
