/*
 * Draws the diagnostics page and starts the copy of its text to the clipboard. Each frame rebuilds
 * the sections from the context, while the page state carries over the copy's progress, the map
 * transfer rows of the last copy and the measured card heights. Those rows are collected by the
 * clipboard producer and come back through a queue, which the page checks without waiting. The
 * page does not reset routes itself; it reports the click to its caller in the returned actions.
 */
#include "client_gui/views/diagnostics_page.hpp"

#include <imgui.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client_gui/widgets/theme.hpp"
#include "view_widgets.hpp"

namespace quorvan::client_gui {
namespace {

using client_gui::FontFace;
using widgets::kPrimaryText;
using widgets::kRed;
using widgets::kSecondaryText;
using widgets::label;
using widgets::notice_box;
using widgets::secondary_button;
using widgets::secondary_button_size;

constexpr float kHeadingSize = 30;
constexpr float kButtonSize = 14;
constexpr float kNoticeSize = 13;
constexpr float kRowSize = 12.5F;
constexpr float kCaptionSize = 11;
constexpr float kCardGap = 12;

// The widest label of every card: the cards' values all start at one x and read as one table.
float label_column_width(const client_gui::GuiWindow& window,
                         const std::vector<DiagnosticsSection>& sections) {
  float width = 0;
  // Text is measured with the current font, so the font of the rows has to be pushed first.
  // Without any rows the width is 0.
  ImGui::PushFont(window.font(FontFace::sans, kRowSize));
  for (const auto& section : sections) {
    for (const auto& row : section.rows) {
      width = std::max(width, ImGui::CalcTextSize(row.label.c_str()).x);
    }
  }
  ImGui::PopFont();
  return width;
}

void show_diagnostics_section_body(const client_gui::GuiWindow& window,
                                   const DiagnosticsSection& section, std::size_t position,
                                   float label_width) {
  widgets::section_caption(window, section.title);
  ImGui::Dummy(ImVec2(0, 4));
  // The id comes from the position and not from the title, because two sections may share a title
  // and would then share one table's state.
  const std::string id = "diag_section_" + std::to_string(position);
  // Pushed and popped outside the condition, so the style stack balances even when the table is
  // not begun. EndTable belongs inside, since it may only follow a BeginTable that returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12, 3));
  if (ImGui::BeginTable(id.c_str(), 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(section.rows.size());
    for (const auto& row : section.rows) rows.emplace_back(row.label, row.value);
    theme::show_section_rows(rows);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

// A size added above has to be added here too, or callers of this list will not learn of it.
std::vector<float> diagnostics_page_font_sizes() {
  return {kHeadingSize, kButtonSize, kNoticeSize, kRowSize, kCaptionSize};
}

// Starts one of two kinds of copy. Without the Tolvar conditions the finished text is handed over
// directly; with them a producer adds the map transfer section when it runs. The page text itself
// is built here in both cases, so it shows the state at the time of the click.
bool start_diagnostics_copy(DiagnosticsPageState& state, const DiagnosticsContext& context,
                            std::uint8_t row_status, const DiagnosticsPageInputs& inputs,
                            ClipboardClock::time_point now) {
  std::string text = diagnostics_text(context, row_status);
  const bool tolvar = context.gen2_status && inputs.data_directory_known && inputs.tolvar_saved;
  if (!tolvar) return start_clipboard_copy(state.copy, std::move(text), now);
  auto [sender, receiver] = MapTransferRowsQueue::make();
  // Dropping the old rows and replacing the receiver keeps the results of an earlier copy from
  // appearing as those of this one.
  state.map_transfer_rows.clear();
  state.map_transfer_reply = std::move(receiver);
  // Copies of the producer would share this one sender, so clearing it after the send counts for
  // all of them.
  auto reply = std::make_shared<MapTransferRowsQueue::Sender>(std::move(sender));
  ClipboardProducer producer = [text = std::move(text), scope = inputs.recent_tolvar_scope,
                                reply]() mutable {
    std::vector<MapTransferRow> rows = collect_map_transfer_rows(scope);
    std::string copied = text + "\n" + map_transfer_section_text(rows);
    // The page receives the same rows the copied text was made from, so the two agree.
    reply->send(rows);
    *reply = MapTransferRowsQueue::Sender();  // one reply per copy
    return copied;
  };
  return start_clipboard_copy(state.copy, std::move(producer), now);
}

DiagnosticsPageActions show_diagnostics_page(DiagnosticsPageState& state,
                                             const client_gui::GuiWindow& window,
                                             const DiagnosticsContext& context,
                                             std::uint8_t row_status,
                                             const DiagnosticsPageInputs& inputs,
                                             ClipboardClock::time_point now) {
  DiagnosticsPageActions actions;
  // The same condition as in start_diagnostics_copy, and the two must change together. Otherwise a
  // copy could send rows that the page throws away on the next frame.
  const bool tolvar = context.gen2_status && inputs.data_directory_known && inputs.tolvar_saved;
  // A pending crash query holds back the copy button only when the Tolvar conditions are not met.
  const bool crash_query_pending = !tolvar && inputs.crash_query_pending;

  // The rows of the last copy arrive once, without waiting.
  if (tolvar && state.map_transfer_reply) {
    // An item or a closed queue ends the wait and drops the receiver. With neither, the receiver
    // is kept and asked again on the next frame.
    auto [look, rows] = state.map_transfer_reply->try_receive();
    if (look == MapTransferRowsQueue::Look::item) {
      state.map_transfer_rows = std::move(*rows);
      state.map_transfer_reply.reset();
    } else if (look == MapTransferRowsQueue::Look::closed) {
      state.map_transfer_reply.reset();
    }
  } else if (!tolvar) {
    // Rows from an earlier copy must not stay once the conditions no longer hold.
    state.map_transfer_reply.reset();
    state.map_transfer_rows.clear();
  }

  // Header: the heading, and the copy button at the right.
  poll_clipboard_copy(state.copy, now);
  const float row_top = ImGui::GetCursorPosY();
  label(window, FontFace::sans_bold, kHeadingSize, kPrimaryText, "Diagnostics");
  // Read after the poll above, so the label, the enabled state and the message all reflect the
  // same step of the copy.
  const std::string_view copy_label = clipboard_copy_label(state.copy.state);
  const ImVec2 button = secondary_button_size(window, copy_label);
  ImGui::SameLine();
  const float right = ImGui::GetContentRegionMax().x;
  ImGui::SetCursorPos(ImVec2(right - button.x, row_top + (ImGui::GetTextLineHeight() > 0 ? 4 : 0)));
  const bool copy_enabled =
      !crash_query_pending && state.copy.state != ClipboardCopyState::Copying;
  // The button's hover text would cover the failed copy's message right under it.
  const auto message = clipboard_copy_message(state.copy);
  const std::string_view hover =
      message ? std::string_view() : "Copies this page as text, with the same details hidden.";
  if (secondary_button(window, copy_label, copy_enabled, hover)) {
    start_diagnostics_copy(state, context, row_status, inputs, now);
  }

  if (message) notice_box(window, kRed, *message);

  // Offered only outside gen2 and when the service reports a route set. The button is disabled
  // while a request is in flight.
  if (!context.gen2_status && context.service_status && context.service_status->route_set) {
    if (secondary_button(window, "Reset unused routes", !context.request_in_flight)) {
      actions.reset_unused_routes = true;
    }
  }
  ImGui::Dummy(ImVec2(0, 12));

  std::vector<DiagnosticsSection> sections = build_diagnostics_sections(context, row_status);
  if (tolvar && !state.map_transfer_rows.empty()) {
    sections.push_back({"Tolvar map transfer (last copy)", state.map_transfer_rows});
  }
  // Heights are kept by position. A new entry starts at 0, which means not measured yet; one whose
  // section has changed is corrected when its card is next drawn.
  state.section_heights.resize(sections.size(), 0.0F);

  // Measured here, so a card drawn for the first time is laid out right at once.
  const float label_width = label_column_width(window, sections);
  const float interaction = ImGui::GetFrameHeight();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) ImGui::Dummy(ImVec2(0, kCardGap - ImGui::GetStyle().ItemSpacing.y));
    // An unmeasured card is estimated from its row count: 5 rows with a frame height of 20 give 5
    // * 26 + 57 = 187.
    const float estimate =
        state.section_heights[i] > 0
            ? state.section_heights[i]
            : static_cast<float>(sections[i].rows.size()) * (interaction + 6) + 57;
    const float width = ImGui::GetContentRegionAvail().x;
    if (!ImGui::IsRectVisible(ImVec2(width, estimate))) {
      // A card out of view is replaced by blank space of the same size, which saves drawing it and
      // keeps the scroll range steady.
      ImGui::Dummy(ImVec2(width, estimate));
      continue;
    }
    const float top = ImGui::GetCursorScreenPos().y;
    widgets::card(window, [&] { show_diagnostics_section_body(window, sections[i], i, label_width); });
    // Taken right after the card, while the last item's rectangle is still the card's.
    state.section_heights[i] = ImGui::GetItemRectMax().y - top;
  }
  return actions;
}

}  // namespace quorvan::client_gui
