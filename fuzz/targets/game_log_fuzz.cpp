// What the client reads from the game's own log and from its window-position file, any bytes in
// their place. The ping reader gives only a public battle server with a ping up to its limit, the
// newest matching line wins whatever stands before it, and the file reader's cursor stays on a
// line end and takes in exactly what was appended since. The map transfer reader's texts are its
// own, never views into the log, and a later connection line is the stage it reports. A saved
// window place lands inside a work area and stays there when placed again.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_gui/tasks/game_ping.hpp"
#include "client_gui/tasks/map_transfer.hpp"
#include "client_gui/window/window_position.hpp"
#include "client_core/service/system_probes.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;
namespace cg = quorvan::client_gui;

namespace {

constexpr std::string_view kPingLine =
    "[Network] ConnectUpdater.GetPing completed id=battle address=8.8.8.8 ping=42";
const cg::GamePing kLinePing{{8, 8, 8, 8}, 42};

void write_file(const std::filesystem::path& path, std::string_view bytes, bool append = false) {
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc))
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check_ping_text(std::string_view text) {
  const auto found = cg::find_latest_game_ping(text);
  if (found) {
    fz::require(found->ping_ms <= cg::kGamePingLimit, "game ping", "ping above its limit");
    fz::require(quorvan::client_core::is_public_game_address(found->server), "game ping",
                "a server that is not public");
  }
  // The newest line decides: one after the text is the answer, one before it only stands in
  // where the text has none.
  const std::string after = std::string(text) + "\n" + std::string(kPingLine);
  fz::require(cg::find_latest_game_ping(after) == kLinePing, "game ping",
              "a newer ping line is not the one found");
  const std::string before = std::string(kPingLine) + "\n" + std::string(text);
  fz::require(cg::find_latest_game_ping(before) == (found ? *found : kLinePing), "game ping",
              "an older ping line changes what the text gives");
}

void check_ping_file(std::string_view bytes) {
  const auto path = fz::scratch_folder() / "Player.log";
  write_file(path, bytes);
  // The first look takes nothing that was there before it.
  const auto first = cg::read_game_log(path, {});
  fz::require(first.cursor.known && first.cursor.offset == bytes.size() && !first.ping,
              "game log", "the first look reads what was already there");
  // Read from its start (as after the file was replaced): the cursor stops on a line end.
  const cg::GameLogCursor from_start{true, first.cursor.created, 0};
  const auto read = cg::read_game_log(path, from_start);
  const auto offset = read.cursor.offset;
  fz::require(read.cursor.known && offset <= bytes.size(), "game log", "cursor past the file");
  fz::require(offset == 0 || bytes[offset - 1] == '\n', "game log", "cursor inside a line");
  fz::require(bytes.substr(offset).find('\n') == std::string_view::npos, "game log",
              "a complete line left unread");
  const auto again = cg::read_game_log(path, read.cursor);
  fz::require(again.cursor == read.cursor && !again.ping, "game log",
              "nothing appended but something read");
  // A line appended is read, alone.
  const std::string line = "\n" + std::string(kPingLine) + "\n";
  write_file(path, line, true);
  const auto appended = cg::read_game_log(path, again.cursor);
  fz::require(appended.ping == kLinePing, "game log", "the appended ping line is not read");
  fz::require(appended.cursor.offset == bytes.size() + line.size(), "game log",
              "the appended line is not consumed");
}

bool within(const void* p, std::string_view text) {
  const auto* c = static_cast<const char*>(p);
  return !text.empty() && std::less_equal<const char*>()(text.data(), c) &&
         std::less<const char*>()(c, text.data() + text.size());
}

void check_map_transfer(std::string_view text) {
  const auto summary = cg::parse_game_log(fz::as_bytes(text));
  auto own = [&](const std::optional<std::string_view>& view) {
    fz::require(!view || !within(view->data(), text), "map transfer", "a text points into the log");
  };
  own(summary.stage_step);
  own(summary.stage_state);
  own(summary.after_map_event);
  own(summary.voice_event);
  fz::require(summary.stage_step.has_value() != summary.stage_state.empty(), "map transfer",
              "a stage without its state");
  for (const auto* time : {&summary.stage_log_time, &summary.voice_event_log_time}) {
    fz::require(time->empty() || time->size() == 19, "map transfer", "a log time of odd size");
  }
  const auto rows = cg::map_transfer_rows(summary, std::nullopt, {});
  (void)cg::map_transfer_section_text(rows);
  // A connection line after the text is the stage the log reports, the map server reset.
  const std::string later =
      std::string(text) + "\n[Network] ConnectUpdater.Connect started id=battle\n";
  const auto last = cg::parse_game_log(fz::as_bytes(later));
  fz::require(last.stage_step == "Map connection" && last.stage_state == "started" &&
                  !last.map_server && !last.after_map_event,
              "map transfer", "a later connection line is not the stage reported");
}

std::int32_t int32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    v |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + k])} << (8 * k);
  }
  return static_cast<std::int32_t>(v);
}

void check_window_position(std::string_view bytes) {
  // The first byte is the file's length, the rest after it the monitors' work areas.
  const std::size_t length = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]) % 12;
  bytes = bytes.empty() ? bytes : bytes.substr(1);
  const std::string_view file = bytes.substr(0, std::min(length, bytes.size()));
  write_file(fz::scratch_folder() / "window-position", file);
  const auto saved = cg::read_window_position(fz::scratch_folder());
  fz::require(saved.has_value() == (file.size() == 8), "window position",
              "read other than exactly eight bytes");
  if (!saved) return;
  fz::require(*saved == cg::WindowPoint{int32_at(file, 0), int32_at(file, 4)}, "window position",
              "read other than left then top");
  std::vector<quorvan::client_gui::GuiWindow::ScreenRect> areas;
  bool all_large = true;
  for (std::size_t at = file.size(); at + 16 <= bytes.size() && areas.size() < 8; at += 16) {
    const quorvan::client_gui::GuiWindow::ScreenRect r{int32_at(bytes, at), int32_at(bytes, at + 4),
                                                       int32_at(bytes, at + 8),
                                                       int32_at(bytes, at + 12)};
    all_large = all_large && std::int64_t{r.right} - r.left >= cg::kVisibleCornerWidth &&
                std::int64_t{r.bottom} - r.top >= cg::kVisibleCornerHeight;
    areas.push_back(r);
  }
  const auto placed = cg::placed_window_position(*saved, areas);
  if (!placed) return;
  bool inside = false;
  for (const auto& r : areas) {
    inside = inside || (placed->first >= r.left && placed->second >= r.top &&
                        placed->first <= std::max<std::int64_t>(
                                             r.left, std::int64_t{r.right} - cg::kVisibleCornerWidth) &&
                        placed->second <= std::max<std::int64_t>(
                                              r.top, std::int64_t{r.bottom} - cg::kVisibleCornerHeight));
  }
  fz::require(inside, "window position", "placed outside every work area");
  if (all_large) {
    fz::require(cg::placed_window_position(*placed, areas) == placed, "window position",
                "a placed window moves when placed again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [reader, rest] = fz::pick(fz::as_text(data, size), 4);
  switch (reader) {
    case 0:
      check_ping_text(rest);
      break;
    case 1:
      check_ping_file(rest);
      break;
    case 2:
      check_map_transfer(rest);
      break;
    default:
      check_window_position(rest);
      break;
  }
  return 0;
}
