#pragma once

// The desktop's top-level windows, across processes, for one login session (FindWindowW,
// GetWindowThreadProcessId, SendMessageTimeoutW, ShowWindow and SetForegroundWindow). Each
// window is a record "<root>/windows/<session>-<pid>-<n>.window" holding its title, and a
// socket beside it through which the owning thread answers messages between its frames: a
// window whose thread hangs answers nothing, so a sender's bounded wait runs out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

enum class WindowMessage : std::uint8_t {
  null = 'N',     // WM_NULL: only answered
  restore = 'R',  // SW_RESTORE, then to the foreground
  close = 'C',    // WM_CLOSE: the window closes as if its user closed it
  query_end_session = 'Q',  // WM_QUERYENDSESSION: may the session end? Always answered at once
  end_session = 'E',        // WM_ENDSESSION with wParam set: the login session is ending
};

struct ListedWindow {
  std::string title;
  std::uint32_t pid = 0;
  std::string key;  // the record's name
};

// A window's place in the list; the record goes with the object. `deliver` runs on a thread
// of the entry's own and returns once the window's thread has handled the message (true), or
// false when it will not (the window is closing).
class WindowListEntry {
 public:
  using Deliver = std::function<bool(WindowMessage)>;
  static base::Result<std::unique_ptr<WindowListEntry>> enter(std::string_view title,
                                                              Deliver deliver);
  ~WindowListEntry();
  WindowListEntry(const WindowListEntry&) = delete;
  WindowListEntry& operator=(const WindowListEntry&) = delete;

  struct Impl;

 private:
  explicit WindowListEntry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The windows of this login session whose process still runs, in no particular order.
std::vector<ListedWindow> list_windows();
// The first window titled exactly `title`, waiting for the list to change until `deadline`.
std::optional<ListedWindow> find_window(std::string_view title,
                                        std::chrono::steady_clock::time_point deadline);

enum class WindowAnswer : std::uint8_t { answered, timed_out, gone };
// Sends `message` and waits at most `timeout` for the window's thread to handle it.
WindowAnswer send_window_message(const ListedWindow& window, WindowMessage message,
                                 std::chrono::milliseconds timeout);

}  // namespace quorvan::platform
