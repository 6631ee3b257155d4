/*
 * Shows game artwork without blocking the frame that draws it. A draw call for a picture not yet
 * uploaded puts a job on a shared queue, one of two worker threads loads it, and a later poll
 * uploads the result as a texture that the next draw call finds. The queues are shared with the
 * workers under one mutex and one condition variable; the records of textures, failures and
 * pending hashes have no lock, so polling and drawing must stay on one thread. Polling has to go
 * on, since it alone frees pending slots and room for results.
 */
#include "client_gui/tasks/game_art.hpp"

#include <imgui.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "api_types/wire_rules.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;

namespace {

// The production load: `load_artwork` run to its end on the worker's own runtime.
std::optional<client_core::RgbaImage> load_on_own_runtime(
    const client_core::RemoteApi& api, const std::optional<std::filesystem::path>& cache,
    const api_types::GameArtwork& artwork) {
  // The references captured below stay valid because run() returns only after the coroutine and
  // its handler have ended. A load that throws leaves the image empty, the same answer as a load
  // without a picture.
  asio::io_context io;
  std::optional<client_core::RgbaImage> image;
  asio::co_spawn(io, client_core::load_artwork(api, cache, artwork),
                 [&](std::exception_ptr failed, std::optional<client_core::RgbaImage> loaded) {
                   if (!failed) image = std::move(loaded);
                 });
  io.run();
  return image;
}

std::string texture_name(const std::string& sha256) { return "game-art-" + sha256; }

}  // namespace

GameArtLoader::GameArtLoader(std::optional<std::filesystem::path> cache, ArtworkLoad load)
    : cache_(std::move(cache)), load_(load ? std::move(load) : ArtworkLoad(load_on_own_runtime)) {}

// Closing drops the jobs still queued. The flag is set under the mutex so that a worker between
// its check and its wait cannot miss the wake-up.
GameArtLoader::~GameArtLoader() {
  if (!queues_) return;
  {
    std::lock_guard lock(queues_->mutex);
    queues_->closed = true;
  }
  queues_->changed.notify_all();
  // Each worker ends after the load in hand, which its 8-s download bound keeps short.
  for (auto& worker : workers_) worker.join();
}

void GameArtLoader::configure_game_art(client_core::RemoteApi api) {
  api_ = std::move(api);
  if (queues_) return;
  queues_ = std::make_shared<ArtworkQueues>();
  for (int i = 0; i < 2; ++i) {
    try {
      workers_.emplace_back(run_artwork_worker, queues_, cache_, load_);
    } catch (const std::system_error&) {
      // As the client cannot work without them.
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
  }
}

void GameArtLoader::poll_game_art_results(client_gui::GuiWindow& window,
                                          GameArtClock::time_point now) {
  if (!queues_) return;
  for (int taken = 0; taken < 4; ++taken) {
    ArtworkResult result;
    {
      std::lock_guard lock(queues_->mutex);
      if (queues_->results.empty()) break;
      result = std::move(queues_->results.front());
      queues_->results.pop_front();
    }
    queues_->changed.notify_all();  // a worker may wait for room
    // Released on failure too, otherwise the hash would keep its slot and never be asked for
    // again.
    pending_.erase(result.sha256);
    if (!result.image) {
      if (failures_.size() > kArtworkTextureLimit - 1) failures_.clear();
      failures_[result.sha256] = now;
      continue;
    }
    // Drawing refreshes the stored time, so the entry evicted is the one longest undrawn. A hash
    // that already has an entry evicts nothing.
    if (!textures_.contains(result.sha256) && textures_.size() > kArtworkTextureLimit - 1) {
      auto oldest = std::min_element(textures_.begin(), textures_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      window.release_texture(texture_name(oldest->first));
      textures_.erase(oldest);
    }
    const auto& image = *result.image;
    if (window.upload_texture(texture_name(result.sha256), static_cast<int>(image.width),
                              static_cast<int>(image.height), image.rgba, true)) {
      textures_[result.sha256] = now;
    } else {
      failures_[result.sha256] = now;
    }
  }
}

void GameArtLoader::game_art_texture(client_gui::GuiWindow& window, float left, float top,
                                     float right, float bottom,
                                     const std::optional<api_types::GameArtwork>& artwork,
                                     GameArtClock::time_point now) {
  if (!artwork || !api_types::format_artwork_key(*artwork)) return;
  const std::string& sha = artwork->sha256;
  if (auto shown = textures_.find(sha); shown != textures_.end()) {
    shown->second = now;
    auto texture = window.texture(texture_name(sha));
    if (!texture) return;
    // Snapped to whole pixels, all four corners rounded by 10 points.
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x > 0
                            ? ImGui::GetIO().DisplayFramebufferScale.x
                            : 1.0F;
    // At scale 1.5 a coordinate of 10.3 becomes 15.45 pixels, rounds to 15 and returns as 10.0
    // points.
    auto snap = [scale](float v) { return std::round(v * scale) / scale; };
    ImGui::GetWindowDrawList()->AddImageRounded(
        reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture->id)),
        ImVec2(snap(left), snap(top)), ImVec2(snap(right), snap(bottom)), ImVec2(0, 0),
        ImVec2(1, 1), IM_COL32_WHITE, 10);
    return;
  }
  // A hash stays pending from queueing until its result is polled, so this limit also covers loads
  // in progress and results not yet taken.
  if (pending_.size() >= kArtworkJobLimit || pending_.contains(sha)) return;
  if (auto failed = failures_.find(sha);
      failed != failures_.end() && now - failed->second < kArtworkRetryAfter) {
    return;
  }
  if (!api_ || !queues_) return;
  {
    std::lock_guard lock(queues_->mutex);
    if (queues_->closed || queues_->jobs.size() >= kArtworkJobLimit) return;  // a later frame
    queues_->jobs.push_back(ArtworkJob{*artwork, *api_, window.repaint_request()});
  }
  queues_->changed.notify_all();
  // Marked only once the job is queued: a job refused above must stay free to be asked for in a
  // later frame.
  pending_.insert(sha);
}

void run_artwork_worker(std::shared_ptr<ArtworkQueues> queues,
                        std::optional<std::filesystem::path> cache, ArtworkLoad load) {
  for (;;) {
    ArtworkJob job;
    {
      std::unique_lock lock(queues->mutex);
      // Workers wait on this one condition variable both for work and for room, so each signal
      // uses notify_all; waking a single thread could pick one whose condition still fails.
      queues->changed.wait(lock, [&] { return queues->closed || !queues->jobs.empty(); });
      if (queues->closed) return;
      job = std::move(queues->jobs.front());
      queues->jobs.pop_front();
    }
    auto image = load(job.api, cache, job.artwork);
    {
      std::unique_lock lock(queues->mutex);
      queues->changed.wait(lock, [&] {
        return queues->closed || queues->results.size() < kArtworkResultLimit;
      });
      if (queues->closed) return;
      queues->results.push_back(ArtworkResult{job.artwork.sha256, std::move(image)});
    }
    queues->changed.notify_all();
    // Comes after the push, so the frame it wakes finds the result in the queue.
    job.repaint();
  }
}

}  // namespace quorvan::client_gui
