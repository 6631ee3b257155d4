#include "client_gui/diagnostics_page.hpp"

#include <imgui.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quorvan::client_gui {
namespace {

using platform::FontFace;

ImVec4 rgb(int r, int g, int b) {
  return ImVec4(static_cast<float>(r) / 255.0F, static_cast<float>(g) / 255.0F,
                static_cast<float>(b) / 255.0F, 1.0F);
}
ImU32 rgb32(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }

const ImVec4 kPrimaryText = rgb(245, 248, 252);
const ImVec4 kSecondaryText = rgb(149, 163, 181);
const ImVec4 kCaptionText = rgb(127, 141, 162);
constexpr int kRed[3] = {255, 112, 112};

constexpr float kHeadingSize = 30;
constexpr float kButtonSize = 14;
constexpr float kNoticeSize = 13;
constexpr float kRowSize = 12.5F;
constexpr float kCaptionSize = 11;
constexpr float kCardPadding = 18;
constexpr float kCardRounding = 14;
constexpr float kCardGap = 12;

void label(const platform::GuiWindow& window, FontFace face, float size, const ImVec4& colour,
           std::string_view text, bool wrap = false) {
  ImGui::PushFont(window.font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  if (wrap) ImGui::PushTextWrapPos(0.0F);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  platform::record_drawn_text(text);
}

ImVec2 secondary_button_size(const platform::GuiWindow& window, std::string_view text) {
  ImGui::PushFont(window.font(FontFace::sans_bold, kButtonSize));
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  return ImVec2(std::max(size.x + 32, 96.0F), std::max(size.y + 16, 36.0F));
}

// The themed secondary button, drawn disabled (and never clicked) unless `enabled`.
bool secondary_button(const platform::GuiWindow& window, std::string_view text, bool enabled,
                      std::string_view hover = {}) {
  ImGui::PushFont(window.font(FontFace::sans_bold, kButtonSize));
  ImGui::PushStyleColor(ImGuiCol_Text, kPrimaryText);
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(29, 36, 50));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(28, 39, 53));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(30, 42, 57));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(43, 53, 71));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::BeginDisabled(!enabled);
  std::string id = std::string(text) + "##diagnostics";
  bool clicked = ImGui::Button(id.c_str(), secondary_button_size(window, text));
  bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  platform::record_drawn_text(text, enabled);
  if (hovered && !hover.empty()) {
    ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  }
  return clicked && enabled;
}

// A box tinted with the colour holding the text in that colour.
void notice_box(const platform::GuiWindow& window, const int colour[3], std::string_view text) {
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(window.font(FontFace::sans, kNoticeSize));
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, width - 24);
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(static_cast<float>(colour[0]) / 255.0F,
                                                 static_cast<float>(colour[1]) / 255.0F,
                                                 static_cast<float>(colour[2]) / 255.0F, 0.10F));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(static_cast<float>(colour[0]) / 255.0F,
                                                static_cast<float>(colour[1]) / 255.0F,
                                                static_cast<float>(colour[2]) / 255.0F, 0.45F));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 9));
  ImGui::BeginChild("diag_notice", ImVec2(width, size.y + 18), true, ImGuiWindowFlags_NoScrollbar);
  label(window, FontFace::sans, kNoticeSize, rgb(colour[0], colour[1], colour[2]), text, true);
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void show_diagnostics_section_body(const platform::GuiWindow& window,
                                   const DiagnosticsSection& section, std::size_t position) {
  label(window, FontFace::sans_bold, kCaptionSize, kCaptionText, upper_ascii(section.title));
  ImGui::Dummy(ImVec2(0, 4));
  const std::string id = "diag_section_" + std::to_string(position);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(12, 3));
  if (ImGui::BeginTable(id.c_str(), 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
    // Measured here, so a card drawn for the first time is laid out right at once.
    float label_width = 0;
    ImGui::PushFont(window.font(FontFace::sans, kRowSize));
    for (const auto& row : section.rows) {
      label_width = std::max(label_width, ImGui::CalcTextSize(row.label.c_str()).x);
    }
    ImGui::PopFont();
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& row : section.rows) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      label(window, FontFace::sans, kRowSize, kSecondaryText, row.label);
      ImGui::TableSetColumnIndex(1);
      label(window, FontFace::sans, kRowSize, kPrimaryText, row.value, true);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

std::vector<float> diagnostics_page_font_sizes() {
  return {kHeadingSize, kButtonSize, kNoticeSize, kRowSize, kCaptionSize};
}

bool start_diagnostics_copy(DiagnosticsPageState& state, const DiagnosticsContext& context,
                            std::uint8_t row_status, const DiagnosticsPageInputs& inputs,
                            ClipboardClock::time_point now) {
  std::string text = diagnostics_text(context, row_status);
  const bool tolvar = context.gen2_status && inputs.data_directory_known && inputs.tolvar_saved;
  if (!tolvar) return start_clipboard_copy(state.copy, std::move(text), now);
  auto [sender, receiver] = MapTransferRowsQueue::make();
  state.map_transfer_rows.clear();
  state.map_transfer_reply = std::move(receiver);
  auto reply = std::make_shared<MapTransferRowsQueue::Sender>(std::move(sender));
  ClipboardProducer producer = [text = std::move(text), scope = inputs.recent_tolvar_scope,
                                reply]() mutable {
    std::vector<MapTransferRow> rows = collect_map_transfer_rows(scope);
    std::string copied = text + "\n" + map_transfer_section_text(rows);
    reply->send(rows);
    *reply = MapTransferRowsQueue::Sender();  // one reply per copy
    return copied;
  };
  return start_clipboard_copy(state.copy, std::move(producer), now);
}

DiagnosticsPageActions show_diagnostics_page(DiagnosticsPageState& state,
                                             const platform::GuiWindow& window,
                                             const DiagnosticsContext& context,
                                             std::uint8_t row_status,
                                             const DiagnosticsPageInputs& inputs,
                                             ClipboardClock::time_point now) {
  DiagnosticsPageActions actions;
  const bool tolvar = context.gen2_status && inputs.data_directory_known && inputs.tolvar_saved;
  const bool crash_query_pending = !tolvar && inputs.crash_query_pending;

  // The rows of the last copy arrive once, without waiting.
  if (tolvar && state.map_transfer_reply) {
    auto [look, rows] = state.map_transfer_reply->try_receive();
    if (look == MapTransferRowsQueue::Look::item) {
      state.map_transfer_rows = std::move(*rows);
      state.map_transfer_reply.reset();
    } else if (look == MapTransferRowsQueue::Look::closed) {
      state.map_transfer_reply.reset();
    }
  } else if (!tolvar) {
    state.map_transfer_reply.reset();
    state.map_transfer_rows.clear();
  }

  // Header: the heading, and the copy button at the right.
  poll_clipboard_copy(state.copy, now);
  const float row_top = ImGui::GetCursorPosY();
  label(window, FontFace::sans_bold, kHeadingSize, kPrimaryText, "Diagnostics");
  const std::string_view copy_label = clipboard_copy_label(state.copy.state);
  const ImVec2 button = secondary_button_size(window, copy_label);
  ImGui::SameLine();
  const float right = ImGui::GetContentRegionMax().x;
  ImGui::SetCursorPos(ImVec2(right - button.x, row_top + (ImGui::GetTextLineHeight() > 0 ? 4 : 0)));
  const bool copy_enabled =
      !crash_query_pending && state.copy.state != ClipboardCopyState::Copying;
  if (secondary_button(window, copy_label, copy_enabled,
                       "Copies this page as text, with the same details hidden.")) {
    start_diagnostics_copy(state, context, row_status, inputs, now);
  }

  if (auto message = clipboard_copy_message(state.copy)) notice_box(window, kRed, *message);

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
  state.section_heights.resize(sections.size(), 0.0F);

  const float interaction = ImGui::GetFrameHeight();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) ImGui::Dummy(ImVec2(0, kCardGap - ImGui::GetStyle().ItemSpacing.y));
    const float estimate =
        state.section_heights[i] > 0
            ? state.section_heights[i]
            : static_cast<float>(sections[i].rows.size()) * (interaction + 6) + 57;
    const float width = ImGui::GetContentRegionAvail().x;
    if (!ImGui::IsRectVisible(ImVec2(width, estimate))) {
      ImGui::Dummy(ImVec2(width, estimate));
      continue;
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(top.x + kCardPadding, top.y + kCardPadding));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * kCardPadding);
    ImGui::Dummy(ImVec2(width - 2 * kCardPadding, 0));
    show_diagnostics_section_body(window, sections[i], i);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + kCardPadding;
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(top, ImVec2(top.x + width, bottom), rgb32(22, 27, 38), kCardRounding);
    draw->AddRect(top, ImVec2(top.x + width, bottom), rgb32(43, 53, 71), kCardRounding, 0, 1.0F);
    draw->ChannelsMerge();
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(width, bottom - top.y));
    state.section_heights[i] = bottom - top.y;
  }
  return actions;
}

}  // namespace quorvan::client_gui
