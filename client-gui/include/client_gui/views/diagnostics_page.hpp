#pragma once

// The Diagnostics page: a header with "Copy diagnostics", the copy's failure notice, "Reset
// unused routes" for a legacy route set, and one card per section. Only the cards whose
// rectangle is visible are laid out; the others reserve their last measured height. Runs on the
// window thread inside the area the central panel gives it, which scrolls.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/unbounded_queue.hpp"
#include "client_gui/widgets/clipboard_copy.hpp"
#include "client_gui/views/diagnostics_sections.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/tasks/map_transfer.hpp"

namespace quorvan::client_gui {

// Where the clipboard worker hands back the map transfer rows of one copy.
using MapTransferRowsQueue = base::UnboundedQueue<std::vector<MapTransferRow>>;

// The page's own part of the window's view state.
struct DiagnosticsPageState {
  explicit DiagnosticsPageState(ClipboardWriter writer, ClipboardNotifier repaint = {})
      : copy(std::move(writer), std::move(repaint)) {}

  std::vector<MapTransferRow> map_transfer_rows;  // of the last copy
  std::optional<MapTransferRowsQueue::Receiver> map_transfer_reply;
  std::vector<float> section_heights;  // by position; 0 not measured yet
  ClipboardCopy copy;
};

// What the page reads beside the view context.
struct DiagnosticsPageInputs {
  bool data_directory_known = false;
  bool tolvar_saved = false;          // "tolvar" is among the saved games
  bool crash_query_pending = false;  // the first crash-history read is under way
  std::optional<RecentTolvarScope> recent_tolvar_scope;
};

// What the player asked for this frame.
struct DiagnosticsPageActions {
  bool reset_unused_routes = false;
};

// `context` is the page's copy of the frame's view context (with the Gen2 crash rows added).
DiagnosticsPageActions show_diagnostics_page(DiagnosticsPageState& state,
                                             const client_gui::GuiWindow& window,
                                             const DiagnosticsContext& context,
                                             std::uint8_t row_status,
                                             const DiagnosticsPageInputs& inputs,
                                             ClipboardClock::time_point now);

// The copied text and, with the Tolvar flag, the map transfer rows built on the worker.
bool start_diagnostics_copy(DiagnosticsPageState& state, const DiagnosticsContext& context,
                            std::uint8_t row_status, const DiagnosticsPageInputs& inputs,
                            ClipboardClock::time_point now);

// The font sizes the page draws with, for the window's options.
std::vector<float> diagnostics_page_font_sizes();

}  // namespace quorvan::client_gui
