#pragma once

// What the product asks of the signed-in user: message boxes, and the elevation prompt of a
// program started again with administrator rights (ShellExecuteExW with the "runas" verb) whose
// end it waits for. The desktop is a model under the machine root's "desktop" folder: each box
// shown is recorded in "messages", and the user's answers are taken in order from "answers",
// one button number a line (none left: OK for a box without Yes and No, No for one with them);
// each call on a progress dialog is one line of "progress", and "progress.cancel" existing means
// the user has pressed its Cancel button;
// "elevation" holding "decline" makes the elevation prompt declined. The program started for
// the prompt is a real process, run as this one is.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbYesNo = 0x4;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconQuestion = 0x20;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;
inline constexpr std::uint32_t kMbSetForeground = 0x10000;
inline constexpr int kIdOk = 1;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr std::uint32_t kErrorCancelled = 1223;

// MessageBoxW without an owner window: the button the user pressed.
int show_message_box(std::string_view caption, std::string_view text, std::uint32_t flags);

struct ShownMessage {
  std::uint32_t flags = 0;
  std::string caption;
  std::string text;
  friend bool operator==(const ShownMessage&, const ShownMessage&) = default;
};
// The boxes shown on the machine so far, oldest first.
std::vector<ShownMessage> shown_messages();

// The shell's progress dialog (IProgressDialog) of this thread, shown without an owner window with
// a marquee bar and no time estimate. Fault points "CoCreateInstance" (creating it) and
// "IProgressDialog" (every other call), each failing with its code.
class ProgressDialog {
 public:
  static base::Result<ProgressDialog, Win32Error> create();
  base::Result<void, Win32Error> set_title(std::string_view text) const;
  // Line 1, not compacted as a path.
  base::Result<void, Win32Error> set_line(std::string_view text) const;
  base::Result<void, Win32Error> start() const;
  base::Result<void, Win32Error> stop() const;
  bool has_user_cancelled() const;

 private:
  ProgressDialog() = default;
};
// The progress dialog calls made on the machine so far, oldest first: "title <text>",
// "line <text>", "start", "stop".
std::vector<std::string> progress_dialog_calls();

// Starts `program` with `arguments` through the elevation prompt and waits for it without a
// time limit: its exit code; kErrorCancelled when the prompt was declined, another Win32 error
// when it could not be started or waited for.
base::Result<std::uint32_t, Win32Error> run_elevated_and_wait(
    const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace quorvan::platform
