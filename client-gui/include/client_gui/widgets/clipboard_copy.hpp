#pragma once

// Copying a text (above all the diagnostics report) to the clipboard never blocks the window
// thread: a worker thread "quorvan-clipboard" builds the text and writes it, and the window looks
// at the answers once per frame. The view shows the small copy state on its button and gives up
// waiting after 5 seconds; a late answer for the same request still counts. The worker starts on
// the first copy, again whenever it has gone, and is joined when the state is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.hpp"
#include "base/unbounded_queue.hpp"

namespace quorvan::client_gui {

using ClipboardClock = std::chrono::steady_clock;
// Puts a text on the clipboard: nothing, or the error text. Shared by every worker started.
using ClipboardWriter = std::function<std::optional<std::string>(std::string_view)>;
// Makes the text to copy; runs on the worker.
using ClipboardProducer = std::function<std::string()>;
// Asks the window for a frame; runs on the worker after each answer.
using ClipboardNotifier = std::function<void()>;

enum class ClipboardCopyState { Idle, Copying, Copied, Failed, Unconfirmed };

struct ClipboardJob {
  std::uint64_t request = 0;
  ClipboardProducer producer;
  ClipboardNotifier notifier;
};

struct ClipboardReply {
  std::uint64_t request = 0;
  std::optional<std::string> error;  // none: copied
};

// The worker's ends, held by the window thread. Dropping them closes the job queue and joins
// the thread, which ends after the write in hand.
class ClipboardWorker {
 public:
  ClipboardWorker(base::UnboundedQueue<ClipboardJob>::Sender jobs,
                  base::UnboundedQueue<ClipboardReply>::Receiver replies, std::thread thread);
  ClipboardWorker(ClipboardWorker&&) noexcept = default;
  ClipboardWorker& operator=(ClipboardWorker&&) noexcept;
  ~ClipboardWorker();

  base::UnboundedQueue<ClipboardJob>::Sender jobs;
  base::UnboundedQueue<ClipboardReply>::Receiver replies;

 private:
  void finish();
  std::thread thread_;
};

struct ClipboardCopy {
  explicit ClipboardCopy(ClipboardWriter w, ClipboardNotifier repaint = {})
      : writer(std::make_shared<ClipboardWriter>(std::move(w))), notifier(std::move(repaint)) {}

  std::optional<ClipboardWorker> worker;
  ClipboardCopyState state = ClipboardCopyState::Idle;
  ClipboardClock::time_point state_time{};
  std::string error;
  std::shared_ptr<const ClipboardWriter> writer;
  ClipboardNotifier notifier;
  std::uint64_t last_request = 0;
  bool awaiting = false;
};

// The system clipboard as the worker writes it.
ClipboardWriter system_clipboard_writer();

// False only when a copy is already being made; true otherwise, also when it failed at once.
bool start_clipboard_copy(ClipboardCopy& copy, std::string text, ClipboardClock::time_point now);
// The diagnostics form: the report is made on the worker from what `producer` captured.
bool start_clipboard_copy(ClipboardCopy& copy, ClipboardProducer producer,
                          ClipboardClock::time_point now);
// Once per frame, before the button is drawn.
void poll_clipboard_copy(ClipboardCopy& copy, ClipboardClock::time_point now);
// The line under the button, with private details hidden; none in the other states.
std::optional<std::string> clipboard_copy_message(const ClipboardCopy& copy);
// The button's label in each state.
std::string_view clipboard_copy_label(ClipboardCopyState state);
// The view asks for another frame within this while a copy is not settled.
inline constexpr std::chrono::milliseconds kClipboardRepaintWithin{250};
bool clipboard_copy_needs_frames(const ClipboardCopy& copy);

base::Result<ClipboardWorker> start_clipboard_worker(std::shared_ptr<const ClipboardWriter> writer);
void run_clipboard_worker(base::UnboundedQueue<ClipboardJob>::Receiver jobs,
                          base::UnboundedQueue<ClipboardReply>::Sender replies,
                          std::shared_ptr<const ClipboardWriter> writer);

}  // namespace quorvan::client_gui
