#pragma once

// Each game's picture for the views, which draw every frame and never wait: the loader keeps the
// pictures already uploaded as textures, hands missing ones to two artwork worker threads that
// load them (cache or download), takes finished ones back at most four a frame, and remembers
// failures for 60 s so that a broken picture is not fetched on every frame. Window thread only;
// the workers end, and are joined, when the loader goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "client_core/games/artwork.hpp"
#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui {

using GameArtClock = std::chrono::steady_clock;

inline constexpr std::size_t kArtworkJobLimit = 32;
inline constexpr std::size_t kArtworkResultLimit = 8;
inline constexpr std::size_t kArtworkTextureLimit = 128;
inline constexpr std::chrono::seconds kArtworkRetryAfter{60};

struct ArtworkJob {
  api_types::GameArtwork artwork;
  client_core::RemoteApi api;
  client_gui::RepaintRequest repaint;
};

struct ArtworkResult {
  std::string sha256;
  std::optional<client_core::RgbaImage> image;
};

// The two queues the window and the workers share.
struct ArtworkQueues {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ArtworkJob> jobs;
  std::deque<ArtworkResult> results;
  bool closed = false;
};

// How a worker loads one picture; tests give their own.
using ArtworkLoad = std::function<std::optional<client_core::RgbaImage>(
    const client_core::RemoteApi&, const std::optional<std::filesystem::path>&,
    const api_types::GameArtwork&)>;

class GameArtLoader {
 public:
  explicit GameArtLoader(std::optional<std::filesystem::path> cache, ArtworkLoad load = {});
  ~GameArtLoader();
  GameArtLoader(const GameArtLoader&) = delete;
  GameArtLoader& operator=(const GameArtLoader&) = delete;

  // The API and its client; the first call starts the two workers.
  void configure_game_art(client_core::RemoteApi api);
  // Once a frame: finished pictures become textures or failures, at most four.
  void poll_game_art_results(client_gui::GuiWindow& window,
                             GameArtClock::time_point now = GameArtClock::now());
  // Draws the picture into the rectangle (points) when it is loaded; otherwise starts its load
  // when it may, and draws nothing.
  void game_art_texture(client_gui::GuiWindow& window, float left, float top, float right,
                        float bottom, const std::optional<api_types::GameArtwork>& artwork,
                        GameArtClock::time_point now = GameArtClock::now());

  std::size_t pending() const { return pending_.size(); }
  std::size_t textures() const { return textures_.size(); }
  std::size_t failures() const { return failures_.size(); }
  bool has_texture(const std::string& sha256) const { return textures_.contains(sha256); }

 private:
  std::optional<std::filesystem::path> cache_;
  ArtworkLoad load_;
  std::optional<client_core::RemoteApi> api_;
  std::shared_ptr<ArtworkQueues> queues_;
  std::vector<std::thread> workers_;
  std::set<std::string> pending_;
  std::map<std::string, GameArtClock::time_point> textures_;  // by last drawn
  std::map<std::string, GameArtClock::time_point> failures_;
};

// The body of one worker thread: its own single-threaded runtime, one load at a time.
void run_artwork_worker(std::shared_ptr<ArtworkQueues> queues,
                        std::optional<std::filesystem::path> cache, ArtworkLoad load);

}  // namespace quorvan::client_gui
