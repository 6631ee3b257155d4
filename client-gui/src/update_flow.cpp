/*
 * Carries a client update from a finished check to the restart and draws its notices with ImGui.
 * Check results enter through the periodic or the manual function and fill the shared UpdateFlow.
 * A press on an update button goes to choose_update, which installs at once when no game is open
 * and queues otherwise; update_flow_frame starts a queued install later. apply_install_result then
 * asks for the exit, queues again or shows an error. Work outside this state goes through the
 * UpdateActions callbacks, and the caller's busy flag is raised together with flow.updating.
 */
#include "client_gui/update_flow.hpp"

#include <imgui.h>

#include <algorithm>

#include "client_core/redaction.hpp"

namespace quorvan::client_gui {
namespace cc = client_core;
using Games = client_core::GamesOpenResult;

namespace {

[[maybe_unused]] constexpr std::string_view kCannotCheck =
    "Quorvan can't check for updates right now. It will try again later.";

// Starts the installer and marks the flow as running only if it accepts. On refusal updating and
// busy stay as they were and available_update is kept, so the "is ready" line can offer the update
// again.
void start_now(UpdateFlow& flow, bool& busy, const cc::AvailableUpdate& update,
               const UpdateActions& actions) {
  flow.available_update = update;
  flow.update_window_open = false;
  flow.update_error_text.reset();
  if (!actions.start_install || !actions.start_install(update)) return;  // no shared context
  // Both flags stay up until apply_install_result clears them, so each accepted start needs that
  // call.
  flow.updating = true;
  busy = true;
}

ImVec4 rgb(int r, int g, int b) {
  return ImVec4(static_cast<float>(r) / 255.0F, static_cast<float>(g) / 255.0F,
                static_cast<float>(b) / 255.0F, 1.0F);
}

// Draws one line of text and records it. The explicit end pointer means the view needs no
// terminating zero, and TextUnformatted leaves percent signs in messages alone.
void line(const client_gui::GuiWindow& window, client_gui::FontFace face, const ImVec4& colour,
          std::string_view text) {
  ImGui::PushFont(window.font(face, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  client_gui::record_drawn_text(text);
}

// Draws a button in the normal or the primary colours and returns true in the frame it is clicked.
// Each push has to be matched by the pop counts at the end, three colours and two style variables,
// or the style leaks into later widgets.
bool plain_button(const client_gui::GuiWindow& window, std::string_view label,
                  bool primary = false) {
  ImGui::PushFont(
      window.font(primary ? client_gui::FontFace::sans_bold : client_gui::FontFace::sans, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, primary ? rgb(17, 22, 0) : rgb(247, 249, 252));
  ImGui::PushStyleColor(ImGuiCol_Button, primary ? rgb(216, 255, 69) : rgb(18, 26, 36));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(38, 50, 67));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  // ImGui hides the part from "##" on but uses it in the widget id, so the visible label is
  // unchanged.
  const std::string id = std::string(label) + "##update";
  // At least 100 x 38, and wide enough for its label.
  const float width =
      std::max(100.0F, ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 28);
  const bool clicked = ImGui::Button(id.c_str(), ImVec2(width, 38));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  client_gui::record_drawn_text(label);
  return clicked;
}

}  // namespace

// The label tells what choose_update would do with this check: it installs for NoneOpen and queues
// for the other results, so Unsure is treated like a running game.
std::string_view update_button_label(const client_core::GamesOpenCheck& mode) {
  switch (mode.result) {
    case Games::Unsure: return "Queue update";
    case Games::NoneOpen: return "Update now";
    case Games::Open: return "Update after game";
  }
  return "Queue update";
}

// Takes the answer of a background check. An answer has three shapes: an error, success without an
// update, or success with one.
void apply_periodic_update_check(UpdateFlow& flow, const cc::UpdateAnswer& answer,
                                 UpdateClock::time_point now) {
  flow.update_check_running = false;
  // A queued or running install keeps its version: a late answer clears the running mark above but
  // changes nothing else.
  if (flow.update_queued || flow.updating) return;
  const bool starting = !answer && std::holds_alternative<cc::UpdaterStarting>(answer.error());
  // failing_since holds the start of an unbroken run of "starting" answers. Any other answer ends
  // the run; a repeated one keeps the first time, so the waiting period is measured from there.
  if (!starting) {
    flow.failing_since.reset();
  } else if (!flow.failing_since) {
    flow.failing_since = now;
  }
  if (answer) {
    if (!*answer) {
      flow.available_update.reset();
      flow.update_window_open = false;
    } else {
      // Compared before available_update is overwritten. Only a version not yet known opens the
      // window, so after "Later" the same version does not bring it back at each check.
      const bool fresh = !flow.available_update || flow.available_update->version != (*answer)->version;
      flow.manual_check_text.reset();
      flow.available_update = **answer;
      if (fresh) flow.update_window_open = true;
    }
    flow.update_error_text.reset();
    return;
  }
  // starting implies that failing_since was set above, so it can be dereferenced. Once the run has
  // lasted kUpdateCheckEvery, the failure is reported like any other.
  if (starting && now - *flow.failing_since < kUpdateCheckEvery) {
    // Quiet while the updater starts: the next check comes about 30 s later.
    flow.last_update_check = now - std::chrono::seconds(270);
    return;
  }
  // The text is optional, so an error without one clears the earlier message.
  flow.update_error_text = cc::update_check_failure_text(answer.error());
}

// Takes the answer of a check the user asked for. Failures go to manual_check_text and leave a
// known update in place, whereas the periodic check reports them through update_error_text.
void apply_manual_update_check(UpdateFlow& flow, const cc::UpdateAnswer& answer) {
  flow.update_check_running = false;
  if (!answer) {
    auto text = cc::update_check_failure_text(answer.error());
    if (std::holds_alternative<cc::UpdaterStopped>(answer.error()) || !text) {
      flow.manual_check_text = "The updater is still starting. Try again shortly.";
    } else {
      flow.manual_check_text = *text;
    }
    return;
  }
  flow.update_error_text.reset();
  // With the window and the error out of the way, a found update appears as the inline "is ready"
  // line of show_update_area.
  flow.update_window_open = false;
  if (!*answer) {
    flow.manual_check_text = "No newer update is available for this installation.";
    flow.available_update.reset();
  } else {
    flow.manual_check_text.reset();
    flow.available_update = **answer;
  }
}

namespace {
client_core::GamesOpenCheck games_open(const UpdateActions& actions, bool force) {
  // Without a way to look, nobody can tell whether a game runs.
  if (!actions.check_games_open) return client_core::GamesOpenCheck{};
  return actions.check_games_open(force);
}
}  // namespace

// Entry point for the update buttons. It takes the update by value because callers pass
// flow.available_update, which this function and start_now write to.
void choose_update(UpdateFlow& flow, bool& busy, cc::AvailableUpdate update,
                   const UpdateActions& actions) {
  // A second press while an install is queued or running does nothing.
  if (flow.updating || flow.update_queued) return;
  // Looks again with force set, because the label was drawn from an earlier check. A game started
  // in between turns "Update now" into a queued update.
  flow.update_mode = games_open(actions, true);
  if (flow.update_mode.result == Games::NoneOpen) {
    start_now(flow, busy, update, actions);
    return;
  }
  flow.available_update = std::move(update);
  flow.update_window_open = false;
  flow.update_error_text.reset();
  flow.update_queued = true;
}

// Ends the run that start_now began. On failure the window opens again for another try; on success
// the client exits for the restart only if no game is open.
void apply_install_result(UpdateFlow& flow, bool& busy,
                          const base::Result<void, cc::UpdateError>& outcome,
                          const UpdateActions& actions, bool quitting) {
  flow.updating = false;
  busy = false;
  if (!outcome) {
    flow.update_error_text = cc::update_start_failure_text(outcome.error());
    flow.update_window_open = true;
    return;
  }
  flow.update_mode = games_open(actions, true);
  if (flow.update_mode.result == Games::NoneOpen) {
    flow.relaunch_through_launcher = true;
    // When the client is already quitting, the relaunch mark is enough and no second exit is
    // requested.
    if (!quitting && actions.exit_for_update) actions.exit_for_update();
    return;
  }
  // A game was opened during the install, or its state is unknown, so the update waits again for
  // update_flow_frame.
  flow.update_queued = true;
}

// Meant to run each frame. It refreshes update_mode, which the labels and the waiting text read,
// and starts a queued update once no game is open. During shutdown nothing new is started.
void update_flow_frame(UpdateFlow& flow, bool& busy, const UpdateActions& actions,
                       bool shutting_down) {
  // Skips the search for games while there is no update to act on.
  if (!flow.available_update && !flow.update_queued) return;
  flow.update_mode = games_open(actions, false);
  if (flow.update_queued && !shutting_down && !flow.updating &&
      flow.update_mode.result == Games::NoneOpen && flow.available_update) {
    // Cleared before the start, so a refused start is not repeated in each following frame.
    flow.update_queued = false;
    start_now(flow, busy, *flow.available_update, actions);
  }
}

// Draws the inline notices and the update window from the flow's state. The "ready" line gives way
// to the window, an error or a running install, so the same update is not offered twice.
void show_update_area(UpdateFlow& flow, bool& busy, const client_gui::GuiWindow& window,
                      const UpdateActions& actions,
                      const std::function<void()>& start_update_check) {
  const ImVec4 main_text = rgb(247, 249, 252);
  if (!flow.update_window_open && !flow.update_error_text && !flow.updating &&
      flow.available_update) {
    if (flow.update_queued) {
      const std::string waiting = cc::update_wait_text(flow.update_mode);
      line(window, client_gui::FontFace::sans, main_text, waiting);
      ImGui::SameLine();
      if (plain_button(window, "Cancel")) flow.update_queued = false;
    } else {
      line(window, client_gui::FontFace::sans, main_text,
           "Quorvan " + flow.available_update->version + " is ready.");
      ImGui::SameLine();
      if (plain_button(window, update_button_label(flow.update_mode))) {
        choose_update(flow, busy, *flow.available_update, actions);
      }
    }
    ImGui::Dummy(ImVec2(0, 14));
  }
  if (flow.updating) {
    line(window, client_gui::FontFace::sans, main_text, "Updating Quorvan...");
    ImGui::Dummy(ImVec2(0, 14));
  }
  if (flow.update_error_text) {
    line(window, client_gui::FontFace::sans, rgb(255, 112, 112),
         cc::redact_private_text(*flow.update_error_text));
    if (!flow.updating) {
      ImGui::SameLine();
      if (plain_button(window, "Retry")) {
        // Without a known update the failure came from a check, so Retry checks again; with one it
        // goes back to the install.
        if (!flow.available_update) {
          if (start_update_check) start_update_check();
        } else {
          choose_update(flow, busy, *flow.available_update, actions);
        }
      }
    }
    ImGui::Dummy(ImVec2(0, 14));
  }
  if (flow.update_window_open && !flow.updating && flow.available_update) {
    ImGui::SetNextWindowSize(ImVec2(380, 0), ImGuiCond_Appearing);
    // ImGui sets this to false when the title bar's close button is used, which then counts as
    // "Later".
    bool open = true;
    if (ImGui::Begin("Quorvan update available", &open, ImGuiWindowFlags_NoCollapse)) {
      client_gui::record_drawn_text("Quorvan update available");
      line(window, client_gui::FontFace::sans, main_text,
           "Version " + flow.available_update->version + " is ready to install.");
      line(window, client_gui::FontFace::sans, main_text,
           "Quorvan will reopen when the update finishes.");
      ImGui::Dummy(ImVec2(0, 8));
      if (plain_button(window, update_button_label(flow.update_mode), true)) {
        choose_update(flow, busy, *flow.available_update, actions);
      }
      ImGui::SameLine();
      if (plain_button(window, "Later")) flow.update_window_open = false;
    }
    // End has to be called even when Begin returns false, so it stands outside the if.
    ImGui::End();
    if (!open) flow.update_window_open = false;
  }
}

}  // namespace quorvan::client_gui
