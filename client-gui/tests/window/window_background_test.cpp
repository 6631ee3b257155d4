#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client_gui/window/gui_window.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/processes/xvfb_display.hpp"

namespace quorvan::client_gui {
namespace {

// A window drawing one ImGui window of a translucent background over part or all of the display,
// and an opaque square in it; what the frame reads back.
class WindowBackground : public ::testing::Test {
 protected:
  void SetUp() override {
    client_gui::GuiWindowOptions options;
    options.title = "Quorvan window background test";
    options.width = 200;
    options.height = 150;
    options.font_sizes = {13};
    auto opened = client_gui::GuiWindow::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    window_ = std::move(*opened);
    window_->capture_frames(true);
  }

  void draw(float background_width) {
    window_->draw_frame([background_width](client_gui::GuiWindow&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(background_width, 150));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.4F, 0.6F, 0.8F, 0.5F));
      ImGui::Begin("##background", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(20, 20), ImVec2(60, 60),
                                                IM_COL32(255, 0, 0, 255));
      ImGui::End();
      ImGui::PopStyleColor();
      ImGui::PopStyleVar(2);
    });
  }

  std::array<int, 3> pixel(int x, int y) const {
    const auto& captured = window_->last_capture();
    const auto* p = &captured.rgba[(static_cast<std::size_t>(y) * captured.width + x) * 4];
    return {p[0], p[1], p[2]};
  }

  static bool near(std::array<int, 3> seen, std::array<int, 3> expected) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(seen[i] - expected[i]) > 1) return false;
    }
    return true;
  }

  test::TemporaryMachine machine_;
  test::XvfbDisplay display_;
  std::unique_ptr<client_gui::GuiWindow> window_;
};

// Half of (0.4, 0.6, 0.8) over the black the frame starts from.
constexpr std::array<int, 3> kHalfBackground{51, 77, 102};

TEST_F(WindowBackground, AWholeWindowBackgroundLeavesItsColourOverBlackUnderWhatIsDrawnOnIt) {
  draw(200);
  draw(200);
  EXPECT_TRUE(near(pixel(150, 100), kHalfBackground));
  EXPECT_TRUE(near(pixel(2, 2), kHalfBackground));
  EXPECT_TRUE(near(pixel(198, 148), kHalfBackground));
  EXPECT_EQ(pixel(40, 40), (std::array<int, 3>{255, 0, 0}));
}

TEST_F(WindowBackground, ABackgroundOverPartOfTheWindowLeavesTheRestBlack) {
  draw(100);
  draw(100);
  EXPECT_TRUE(near(pixel(50, 100), kHalfBackground));
  EXPECT_EQ(pixel(150, 100), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(40, 40), (std::array<int, 3>{255, 0, 0}));
}

// Shapes at fractional places, translucent over an opaque rectangle, with text: drawn into a layer
// of their area and back over it, they must come out as drawn straight into the frame.
void paint_shapes(ImDrawList& list, float shift) {
  list.AddRectFilled(ImVec2(10.3F, 12.6F), ImVec2(150.7F, 120.2F), IM_COL32(30, 60, 90, 255));
  list.AddCircleFilled(ImVec2(70.4F + shift, 60.7F), 22, IM_COL32(250, 120, 10, 140));
  list.AddLine(ImVec2(15.5F, 100.2F), ImVec2(120.1F + shift, 30.9F), IM_COL32(200, 220, 90, 180),
               1.4F);
  list.AddText(ImVec2(20.6F + shift, 80.3F), IM_COL32(245, 248, 252, 255), "Layer");
}

TEST_F(WindowBackground, ALayerDrawnBackOverItsAreaShowsWhatItsListWouldHaveDrawnThere) {
  std::optional<std::uint64_t> first_id;
  for (float shift : {0.0F, 17.25F}) {
    const auto draw_in_window = [&](const std::function<void(ImDrawList&)>& paint) {
      const auto frame = [&](client_gui::GuiWindow&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(200, 150));
        ImGui::Begin("##layer", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        paint(*ImGui::GetWindowDrawList());
        ImGui::End();
      };
      window_->draw_frame(frame);
      window_->draw_frame(frame);
      return window_->last_capture().rgba;
    };
    const auto direct = draw_in_window([&](ImDrawList& list) { paint_shapes(list, shift); });
    const auto layered = draw_in_window([&](ImDrawList& list) {
      ImDrawList own(ImGui::GetDrawListSharedData());
      own._ResetForNewFrame();
      own.PushTextureID(ImGui::GetIO().Fonts->TexID);
      own.PushClipRect(ImVec2(10, 12), ImVec2(152, 121));
      paint_shapes(own, shift);
      auto layer = window_->render_layer("test-layer", own, 10, 12, 142, 109);
      ASSERT_TRUE(layer.ok()) << layer.error().message;
      EXPECT_EQ(layer->width, 142);
      EXPECT_EQ(layer->height, 109);
      // A layer drawn again at its size keeps its texture.
      if (first_id) {
        EXPECT_EQ(layer->id, *first_id);
      }
      first_id = layer->id;
      list.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(layer->id)),
                    ImVec2(10, 12), ImVec2(152, 121), ImVec2(0, 1), ImVec2(1, 0));
    });
    ASSERT_EQ(direct.size(), layered.size());
    EXPECT_TRUE(direct == layered) << "shift " << shift;
    // The shapes are there at all: inside the opaque rectangle, away from the rest, its colour.
    EXPECT_EQ(pixel(140, 110), (std::array<int, 3>{30, 60, 90}));
  }
  window_->draw_frame([this](client_gui::GuiWindow&) {
    ImDrawList own(ImGui::GetDrawListSharedData());
    own._ResetForNewFrame();
    auto empty = window_->render_layer("test-layer", own, 10, 12, 0, 109);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "a layer's area is empty");
  });
}

// Over a backdrop, the layer is opaque: drawn over translucent shapes, it shows what its list
// would have drawn over the backdrop there, as drawn straight into the frame.
TEST_F(WindowBackground, ALayerOverABackdropIsOpaqueAndShowsItsListOverTheBackdrop) {
  constexpr ImU32 kBackdrop = IM_COL32(22, 27, 38, 255);
  const auto draw_in_window = [&](const std::function<void(ImDrawList&)>& paint) {
    const auto frame = [&](client_gui::GuiWindow&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(200, 150));
      ImGui::Begin("##layer", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      ImDrawList& list = *ImGui::GetWindowDrawList();
      list.AddRectFilled(ImVec2(0, 0), ImVec2(200, 150), IM_COL32(0, 200, 40, 128));
      paint(list);
      ImGui::End();
    };
    window_->draw_frame(frame);
    window_->draw_frame(frame);
    return window_->last_capture().rgba;
  };
  const auto direct = draw_in_window([](ImDrawList& list) {
    list.PushClipRect(ImVec2(10, 12), ImVec2(152, 121), true);
    list.AddRectFilled(ImVec2(10, 12), ImVec2(152, 121), kBackdrop);
    paint_shapes(list, 3.5F);
    list.PopClipRect();
  });
  std::optional<client_gui::GuiTexture> made;
  const auto layered = draw_in_window([&](ImDrawList& list) {
    ImDrawList own(ImGui::GetDrawListSharedData());
    own._ResetForNewFrame();
    own.PushTextureID(ImGui::GetIO().Fonts->TexID);
    own.PushClipRect(ImVec2(10, 12), ImVec2(152, 121));
    paint_shapes(own, 3.5F);
    auto layer = window_->render_layer("test-layer", own, 10, 12, 142, 109, {}, kBackdrop);
    ASSERT_TRUE(layer.ok()) << layer.error().message;
    made = *layer;
    list.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(layer->id)),
                  ImVec2(10, 12), ImVec2(152, 121), ImVec2(0, 1), ImVec2(1, 0));
  });
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->opaque);
  EXPECT_TRUE(window_->texture("test-layer")->opaque);
  ASSERT_EQ(direct.size(), layered.size());
  EXPECT_TRUE(direct == layered);
  // The backdrop where the shapes leave it, the translucent fill beside the layer.
  EXPECT_EQ(pixel(151, 13), (std::array<int, 3>{22, 27, 38}));
  EXPECT_TRUE(near(pixel(180, 140), {0, 100, 20}));
}

// A large plain rectangle of an opaque colour is filled as a clear of its pixels; it must cover
// the pixels the renderer would shade for it, at fractional edges, under what is drawn after it
// and over what was drawn before, as the same rectangle a shade translucent, which the renderer
// draws, does.
TEST_F(WindowBackground, ALargeOpaqueRectangleCoversThePixelsItWouldShadeInItsPlaceInTheOrder) {
  const auto draw_with = [&](int alpha) {
    const auto frame = [&](client_gui::GuiWindow&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(200, 150));
      ImGui::Begin("##rectangle", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      ImDrawList& list = *ImGui::GetWindowDrawList();
      list.AddCircleFilled(ImVec2(25.2F, 35.6F), 14, IM_COL32(250, 120, 10, 200));
      list.AddRectFilled(ImVec2(20.3F, 30.7F), ImVec2(150.6F, 100.2F), IM_COL32(30, 200, 90, alpha));
      list.AddRectFilled(ImVec2(60.2F, 110.7F), ImVec2(190.4F, 149.3F), IM_COL32(200, 30, 90, alpha));
      list.AddCircleFilled(ImVec2(150.4F, 100.7F), 20, IM_COL32(20, 120, 250, 160));
      list.AddText(ImVec2(40.6F, 50.3F), IM_COL32(245, 248, 252, 255), "Relay");
      ImGui::End();
    };
    window_->draw_frame(frame);
    window_->draw_frame(frame);
    return window_->last_capture().rgba;
  };
  const auto cleared = draw_with(255);
  EXPECT_EQ(pixel(100, 60), (std::array<int, 3>{30, 200, 90}));
  EXPECT_EQ(pixel(20, 60), (std::array<int, 3>{30, 200, 90}));
  EXPECT_EQ(pixel(19, 60), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(100, 30), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(100, 31), (std::array<int, 3>{30, 200, 90}));
  const auto drawn = draw_with(254);
  ASSERT_EQ(cleared.size(), drawn.size());
  int most = 0;
  for (std::size_t i = 0; i < cleared.size(); ++i) {
    most = std::max(most, std::abs(static_cast<int>(cleared[i]) - static_cast<int>(drawn[i])));
  }
  EXPECT_LE(most, 2);
}

// An uploaded picture whose every pixel is opaque is an opaque texture; drawn in a translucent
// tint, it is still blended with what lies beneath.
TEST_F(WindowBackground, AnOpaquePictureIsAnOpaqueTextureAndATranslucentTintOfItStillBlends) {
  std::vector<std::uint8_t> rgba(8 * 8 * 4, 0xFF);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i + 1] = rgba[i + 2] = 0;  // red
  auto opaque = window_->upload_texture("test-picture", 8, 8, rgba, false);
  ASSERT_TRUE(opaque.ok()) << opaque.error().message;
  EXPECT_TRUE(opaque->opaque);
  const auto draw_tinted = [&](ImU32 tint) {
    const auto frame = [&](client_gui::GuiWindow&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(200, 150));
      ImGui::Begin("##picture", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      ImDrawList& list = *ImGui::GetWindowDrawList();
      list.AddRectFilled(ImVec2(0, 0), ImVec2(200, 150), IM_COL32(0, 0, 255, 255));
      list.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(opaque->id)),
                    ImVec2(40, 40), ImVec2(120, 120), ImVec2(0, 0), ImVec2(1, 1), tint);
      ImGui::End();
    };
    window_->draw_frame(frame);
    window_->draw_frame(frame);
  };
  draw_tinted(IM_COL32(255, 255, 255, 255));
  EXPECT_EQ(pixel(80, 80), (std::array<int, 3>{255, 0, 0}));
  draw_tinted(IM_COL32(255, 255, 255, 128));
  EXPECT_TRUE(near(pixel(80, 80), {128, 0, 127}));
  rgba[3] = 0xFE;
  auto translucent = window_->upload_texture("test-picture", 8, 8, rgba, false);
  ASSERT_TRUE(translucent.ok()) << translucent.error().message;
  EXPECT_FALSE(translucent->opaque);
}

// A scene of shapes and text at fractional places over a window background; each change below
// moves, recolours, adds or clips one thing, or changes the background.
struct Scene {
  float text_shift = 0;
  ImU32 square = IM_COL32(255, 0, 0, 255);
  bool circle = false;
  float clip_right = 200;
  ImVec4 background{0.4F, 0.6F, 0.8F, 1.0F};
};

void paint_scene(const Scene& scene) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(200, 150));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, scene.background);
  ImGui::Begin("##scene", nullptr, ImGuiWindowFlags_NoDecoration);
  ImDrawList& list = *ImGui::GetWindowDrawList();
  list.AddRectFilled(ImVec2(20.3F, 20.6F), ImVec2(60.2F, 60.7F), scene.square, 4);
  list.PushClipRect(ImVec2(0, 0), ImVec2(scene.clip_right, 150), true);
  list.AddRectFilled(ImVec2(90.5F, 70.25F), ImVec2(190.5F, 140.5F), IM_COL32(30, 200, 90, 160), 6);
  list.PopClipRect();
  list.AddText(ImVec2(110.6F + scene.text_shift, 20.3F), IM_COL32(245, 248, 252, 255), "Relay");
  if (scene.circle) list.AddCircleFilled(ImVec2(40.4F, 110.7F), 12, IM_COL32(250, 120, 10, 200));
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

TEST_F(WindowBackground, AFrameDrawnOverTheLastDrawsAgainOnlyWhatChangedAndComesOutAsDrawnWhole) {
  struct Change {
    const char* name;
    Scene scene;
    bool whole;  // the whole window must be drawn again
  };
  Scene moved;
  moved.text_shift = 0.4F;
  Scene recoloured;
  recoloured.square = IM_COL32(250, 0, 5, 255);
  Scene added;
  added.circle = true;
  Scene clipped;
  clipped.clip_right = 150;
  Scene background;
  background.background = ImVec4(0.4F, 0.6F, 0.81F, 1.0F);
  const std::vector<Change> changes{{"text moved by a fraction of a pixel", moved, false},
                                    {"square recoloured", recoloured, false},
                                    {"circle added", added, false},
                                    {"clip narrowed", clipped, false},
                                    {"background changed", background, true}};
  const std::vector<client_gui::GuiWindow::PixelArea> whole{{0, 0, 200, 150}};
  const auto reopen = [this] {
    window_.reset();
    SetUp();
  };
  const auto draw_scene = [this](const Scene& scene) {
    window_->draw_frame([&scene](client_gui::GuiWindow&) { paint_scene(scene); });
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    reopen();
    draw_scene(change.scene);
    ASSERT_EQ(window_->redrawn_areas(), whole);
    const auto expected = window_->last_capture().rgba;
    reopen();
    draw_scene(Scene{});
    const auto before = window_->last_capture().rgba;
    draw_scene(change.scene);
    EXPECT_TRUE(window_->last_capture().rgba == expected);
    EXPECT_FALSE(window_->last_capture().rgba == before);
    const auto& areas = window_->redrawn_areas();
    if (change.whole) {
      EXPECT_EQ(areas, whole);
    } else {
      int pixels = 0;
      for (const auto& area : areas) pixels += (area.right - area.left) * (area.bottom - area.top);
      EXPECT_GT(pixels, 0);
      EXPECT_LE(pixels, 200 * 150 / 2);
    }
    // The same frame again draws nothing and shows the same picture.
    draw_scene(change.scene);
    EXPECT_TRUE(window_->redrawn_areas().empty());
    EXPECT_TRUE(window_->last_capture().rgba == expected);
  }
}

TEST_F(WindowBackground, AFrameThatTookInputIsFollowedByAnotherAtOnceAndAQuietOneIsNot) {
  struct Step {
    const char* name;
    std::optional<client_gui::SynthesisedInput> input;
    bool another_frame;
  };
  const auto at = [](
                      float x, float y,
                      const std::function<void(client_gui::SynthesisedInput&)>& more =
                          [](client_gui::SynthesisedInput&) {}) {
    client_gui::SynthesisedInput input;
    input.pointer = std::pair{x, y};
    more(input);
    return std::optional{input};
  };
  // Every step places the pointer: a frame without one would see the display's own pointer.
  const std::vector<Step> steps = {
      {"the pointer enters", at(50, 50), true},
      {"the pointer stays", at(50, 50), false},
      {"the pointer moves", at(80, 40), true},
      {"nothing changes", at(80, 40), false},
      {"the button goes down", at(80, 40, [](auto& i) { i.primary_down = true; }), true},
      {"the button goes up", at(80, 40), true},
      {"a character is typed", at(80, 40, [](auto& i) { i.typed = "a"; }), true},
      {"quiet", at(80, 40), false},
      {"the wheel turns", at(80, 40, [](auto& i) { i.wheel = -1; }), true},
      {"a key goes down", at(80, 40, [](auto& i) { i.keys = {ImGuiKey_Enter}; }), true},
      {"the key is let go", at(80, 40), true},
      {"quiet again", at(80, 40), false},
  };
  for (const auto& step : steps) {
    if (step.input) window_->synthesise(*step.input);
    draw(200);
    EXPECT_EQ(window_->frame_pending(), step.another_frame) << step.name;
  }
  // The frame that follows is drawn without waiting for an event.
  window_->synthesise(*at(10, 10));
  draw(200);
  ASSERT_TRUE(window_->frame_pending()) << "waiting for an event would not end";
  const auto frames = window_->frames_drawn();
  window_->synthesise(*at(10, 10));
  window_->wait_frame([](client_gui::GuiWindow&) {});
  EXPECT_EQ(window_->frames_drawn(), frames + 1);
  EXPECT_FALSE(window_->frame_pending());
}

// Glyphs over a ground between opaque pieces of that ground, as text on a fill painted in pieces
// draws them: the renderer takes the ground's program once for them all and gives it back once,
// and the picture is the one the same glyphs drawn blended over the fill make.
TEST_F(WindowBackground, GlyphRunsOnAGroundBetweenOpaquePiecesTakeTheGroundsProgramOnce) {
  constexpr ImU32 kGround = IM_COL32(22, 27, 38, 255);
  const auto draw_words = [&](bool on_ground) {
    window_.reset();
    SetUp();
    const auto glyphs = window_->glyphs_over(kGround);
    EXPECT_TRUE(glyphs.has_value());
    window_->draw_frame([&](client_gui::GuiWindow&) {
      const ImTextureID texture =
          on_ground && glyphs ? reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*glyphs))
                              : ImGui::GetIO().Fonts->TexID;
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(200, 150));
      ImGui::Begin("##words", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      ImDrawList& list = *ImGui::GetWindowDrawList();
      const ImFontGlyph* letter = ImGui::GetFont()->FindGlyph('R');
      list.AddRectFilled(ImVec2(10, 10), ImVec2(190, 140), kGround);
      for (int i = 0; i < 6; ++i) {
        const float x = 20 + 25 * static_cast<float>(i);
        list.PushTextureID(texture);
        list.PrimReserve(6, 4);
        list.PrimRectUV(ImVec2(x, 40),
                        ImVec2(x + letter->X1 - letter->X0, 40 + letter->Y1 - letter->Y0),
                        ImVec2(letter->U0, letter->V0), ImVec2(letter->U1, letter->V1),
                        IM_COL32(149, 163, 181, 255));
        list.PopTextureID();
        list.AddRectFilled(ImVec2(x + 12, 60), ImVec2(x + 20, 70), IM_COL32(200, 90, 30, 255));
      }
      ImGui::End();
    });
    return std::pair{window_->last_capture().rgba, window_->draw_mode_changes()};
  };
  const auto blended = draw_words(false);
  // Unblended for the fill, blending from the first glyph on.
  EXPECT_EQ(blended.second, 2U);
  const auto on_ground = draw_words(true);
  // Unblended for the fill, the ground's program for the glyphs and the pieces between, blending.
  EXPECT_EQ(on_ground.second, 3U);
  EXPECT_EQ(pixel(34, 65), (std::array<int, 3>{200, 90, 30}));
  ASSERT_EQ(on_ground.first.size(), blended.first.size());
  int most = 0;
  for (std::size_t i = 0; i < blended.first.size(); ++i) {
    most = std::max(most, std::abs(static_cast<int>(on_ground.first[i]) -
                                   static_cast<int>(blended.first[i])));
  }
  EXPECT_LE(most, 1);
  // The glyphs were drawn: some pixels of the first one's box are not the ground's.
  int lettered = 0;
  for (int y = 40; y < 52; ++y) {
    for (int x = 20; x < 30; ++x) lettered += pixel(x, y) != std::array<int, 3>{22, 27, 38} ? 1 : 0;
  }
  EXPECT_GT(lettered, 10);
}

}  // namespace
}  // namespace quorvan::client_gui
