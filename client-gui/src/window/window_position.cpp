#include "client_gui/window/window_position.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

#include "platform/files/file_io.hpp"

namespace quorvan::client_gui {
namespace {

constexpr std::string_view kFileName = "window-position";
using Limits = std::numeric_limits<std::int32_t>;

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, Limits::min(), Limits::max()));
}

std::int64_t overlap(std::int32_t a0, std::int32_t a1, std::int32_t b0, std::int32_t b1) {
  return std::max<std::int64_t>(0, std::int64_t{std::min(a1, b1)} - std::max(a0, b0));
}

}  // namespace

std::optional<WindowPoint> read_window_position(const std::filesystem::path& folder) {
  auto bytes = platform::read_file_prefix(folder / kFileName, 9);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  auto at = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v |= std::uint32_t{static_cast<std::uint8_t>((*bytes)[i + k])} << (8 * k);
    }
    return static_cast<std::int32_t>(v);
  };
  return WindowPoint{at(0), at(4)};
}

std::optional<WindowPoint> placed_window_position(
    WindowPoint saved, std::span<const client_gui::GuiWindow::ScreenRect> work_areas) {
  const auto [left, top] = saved;
  const std::int32_t right = saturating_add(left, kVisibleCornerWidth);
  const std::int32_t bottom = saturating_add(top, kVisibleCornerHeight);
  const client_gui::GuiWindow::ScreenRect* best = nullptr;
  std::int64_t best_area = 0;
  for (const auto& work : work_areas) {
    const std::int64_t area =
        overlap(left, right, work.left, work.right) * overlap(top, bottom, work.top, work.bottom);
    if (area > best_area) {
      best = &work;
      best_area = area;
    }
  }
  if (best == nullptr) return std::nullopt;
  const std::int32_t x = std::max(
      best->left, std::min(left, std::max(best->left, saturating_add(best->right, -kVisibleCornerWidth))));
  const std::int32_t y = std::max(
      best->top, std::min(top, std::max(best->top, saturating_add(best->bottom, -kVisibleCornerHeight))));
  return WindowPoint{x, y};
}

WindowPositionKeeper::WindowPositionKeeper(std::filesystem::path folder,
                                           client_gui::GuiWindow& window)
    : folder_(std::move(folder)), window_(window) {
  last_stored_ = read_window_position(folder_);
  if (last_stored_) {
    const auto areas = window_.monitor_work_areas();
    if (auto placed = placed_window_position(*last_stored_, areas)) {
      window_.move_to(placed->first, placed->second);
    }
  }
  observe();
}

WindowPositionKeeper::~WindowPositionKeeper() { save(); }

void WindowPositionKeeper::observe() {
  if (auto now = window_.normal_position()) last_known_ = WindowPoint{now->first, now->second};
}

void WindowPositionKeeper::closing() {
  observe();
  save();
}

void WindowPositionKeeper::save() {
  if (!last_known_ || last_known_ == last_stored_) return;
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return;
  std::string bytes(8, '\0');
  for (int k = 0; k < 4; ++k) {
    bytes[static_cast<std::size_t>(k)] =
        static_cast<char>(static_cast<std::uint32_t>(last_known_->first) >> (8 * k));
    bytes[static_cast<std::size_t>(4 + k)] =
        static_cast<char>(static_cast<std::uint32_t>(last_known_->second) >> (8 * k));
  }
  const auto target = folder_ / kFileName;
  if (!platform::write_file_through(target, folder_ / "window-position.tmp", bytes, 0644)) return;
  last_stored_ = last_known_;
}

}  // namespace quorvan::client_gui
