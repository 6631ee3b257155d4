/*
 * Copies text to the clipboard on a worker thread, with jobs going out on one queue and answers
 * coming back on another. Starting a copy numbers the request and starts the worker if there is
 * none. After that only poll_clipboard_copy moves the state on, by taking answers and applying
 * time limits, so it must be called regularly while clipboard_copy_needs_frames says so. The
 * producer runs on the worker thread, so whatever it captures must be usable there.
 */
#include "client_gui/widgets/clipboard_copy.hpp"

#include "client_core/redaction.hpp"
#include "platform/model/clipboard.hpp"
#include "platform/processes/named_thread.hpp"

namespace quorvan::client_gui {
namespace {

using State = ClipboardCopyState;

// Each change of state restarts the clock that the time limits count from, and clears the old
// error unless a new one is given.
void enter(ClipboardCopy& copy, State state, ClipboardClock::time_point now,
           std::string error = {}) {
  copy.state = state;
  copy.state_time = now;
  copy.error = std::move(error);
}

// False means only that a copy is already under way. A request that fails at once still returns
// true, with the failure held in the state.
bool start(ClipboardCopy& copy, ClipboardProducer producer, ClipboardClock::time_point now) {
  if (copy.state == State::Copying) return false;
  ClipboardJob job{++copy.last_request, std::move(producer), copy.notifier};
  // A worker that has gone gets one restart and the same job again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!copy.worker) {
      // A thread that cannot be started ends the request here, without using the second attempt.
      auto started = start_clipboard_worker(copy.writer);
      if (!started) {
        copy.awaiting = false;
        enter(copy, State::Failed, now, started.error().message);
        return true;
      }
      copy.worker.emplace(std::move(started).value());
    }
    if (copy.worker->jobs.send(job)) {
      copy.awaiting = true;
      enter(copy, State::Copying, now);
      return true;
    }
    copy.worker.reset();
  }
  copy.awaiting = false;
  enter(copy, State::Failed, now, "the clipboard worker could not start");
  return true;
}

}  // namespace

ClipboardWorker::ClipboardWorker(base::UnboundedQueue<ClipboardJob>::Sender j,
                                 base::UnboundedQueue<ClipboardReply>::Receiver r,
                                 std::thread thread)
    : jobs(std::move(j)), replies(std::move(r)), thread_(std::move(thread)) {}

ClipboardWorker& ClipboardWorker::operator=(ClipboardWorker&& other) noexcept {
  // Our own thread has to be joined first: assigning over a std::thread that is still joinable
  // ends the program.
  finish();
  jobs = std::move(other.jobs);
  replies = std::move(other.replies);
  thread_ = std::move(other.thread_);
  return *this;
}

ClipboardWorker::~ClipboardWorker() { finish(); }

void ClipboardWorker::finish() {
  // Closing both queues ends the worker's wait; it then lets go of its ends.
  jobs = {};
  replies = {};
  // Waits out a write already in progress. A worker that has been moved from has no thread to
  // join, so destroying it does not wait.
  if (thread_.joinable()) thread_.join();
}

ClipboardWriter system_clipboard_writer() {
  return [](std::string_view text) -> std::optional<std::string> {
    if (auto set = platform::set_clipboard_text(text); !set) return set.error().message;
    return std::nullopt;
  };
}

bool start_clipboard_copy(ClipboardCopy& copy, std::string text, ClipboardClock::time_point now) {
  return start(copy, [text = std::move(text)] { return text; }, now);
}

bool start_clipboard_copy(ClipboardCopy& copy, ClipboardProducer producer,
                          ClipboardClock::time_point now) {
  return start(copy, std::move(producer), now);
}

void poll_clipboard_copy(ClipboardCopy& copy, ClipboardClock::time_point now) {
  if (copy.worker) {
    bool closed = false;
    for (;;) {
      auto [look, reply] = copy.worker->replies.try_receive();
      if (look == base::UnboundedQueue<ClipboardReply>::Look::closed) {
        closed = true;
        break;
      }
      if (look == base::UnboundedQueue<ClipboardReply>::Look::empty) break;
      // If request 2 timed out and 3 was then sent, a late answer to 2 is dropped here and 3 stays
      // awaited.
      if (reply->request != copy.last_request || !copy.awaiting) continue;  // an older copy's
      copy.awaiting = false;
      if (reply->error) {
        enter(copy, State::Failed, now, *reply->error);
      } else {
        enter(copy, State::Copied, now);
      }
    }
    if (closed) {
      copy.worker.reset();
      // The write may have gone through before the worker stopped, so the outcome is reported as
      // unconfirmed and not as failed.
      if (copy.awaiting) {
        copy.awaiting = false;
        enter(copy, State::Unconfirmed, now, "the clipboard worker stopped before it answered");
      }
    }
  }
  // Whole seconds, cut down: 4.9 counts as 4, so the limit of 5 needs five full seconds. A state
  // entered just above counts from zero.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - copy.state_time).count();
  switch (copy.state) {
    case State::Copying:
      // Still awaiting: a late answer for this request turns it into Copied or Failed.
      if (seconds >= 5) enter(copy, State::Unconfirmed, now, "the clipboard did not respond in time");
      break;
    case State::Copied:
      if (seconds >= 2) enter(copy, State::Idle, now);
      break;
    case State::Failed:
    case State::Unconfirmed:
      if (seconds >= 8) enter(copy, State::Idle, now);
      break;
    case State::Idle:
      break;
  }
}

std::optional<std::string> clipboard_copy_message(const ClipboardCopy& copy) {
  // The error text can come from the system or the worker, so it is redacted before it becomes
  // part of a message on screen.
  const std::string error = client_core::redact_private_text(copy.error);
  switch (copy.state) {
    case State::Failed:
      return "Could not copy diagnostics: " + error + ". Nothing was copied; try again.";
    case State::Unconfirmed:
      return "Diagnostics may not have been copied: " + error +
             ". Try again; a newer copy always replaces an older one.";
    default:
      return std::nullopt;
  }
}

std::string_view clipboard_copy_label(ClipboardCopyState state) {
  switch (state) {
    case State::Idle: return "Copy diagnostics";
    case State::Copying: return "Copying...";
    case State::Copied: return "Copied!";
    case State::Failed: return "Copy failed";
    case State::Unconfirmed: return "Copy not confirmed";
  }
  return "Copy diagnostics";
}

bool clipboard_copy_needs_frames(const ClipboardCopy& copy) {
  // An unanswered request can outlive the messages: after 5 seconds of copying and 8 of "not
  // confirmed" the state is Idle, yet a late answer must still be collected.
  return copy.state != State::Idle || copy.awaiting;
}

base::Result<ClipboardWorker> start_clipboard_worker(std::shared_ptr<const ClipboardWriter> writer) {
  auto [job_sender, job_receiver] = base::UnboundedQueue<ClipboardJob>::make();
  auto [reply_sender, reply_receiver] = base::UnboundedQueue<ClipboardReply>::make();
  auto body = [jobs = std::make_shared<decltype(job_receiver)>(std::move(job_receiver)),
               replies = std::make_shared<decltype(reply_sender)>(std::move(reply_sender)),
               writer = std::move(writer)]() mutable {
    run_clipboard_worker(std::move(*jobs), std::move(*replies), std::move(writer));
  };
  auto thread = platform::start_named_thread("quorvan-clipboard", std::move(body));
  if (!thread) return base::fail(thread.error());
  return ClipboardWorker(std::move(job_sender), std::move(reply_receiver),
                         std::move(thread).value());
}

void run_clipboard_worker(base::UnboundedQueue<ClipboardJob>::Receiver jobs,
                          base::UnboundedQueue<ClipboardReply>::Sender replies,
                          std::shared_ptr<const ClipboardWriter> writer) {
  while (auto job = jobs.receive()) {
    // Only the newest queued request is carried out; older ones go unanswered.
    for (;;) {
      auto [look, newer] = jobs.try_receive();
      // A closed queue ends this loop too, and the job already in hand is still carried out.
      if (look != base::UnboundedQueue<ClipboardJob>::Look::item) break;
      job = std::move(newer);
    }
    // A job without a producer writes an empty string.
    auto error = (*writer)(job->producer ? job->producer() : std::string());
    ClipboardReply reply{job->request, std::move(error)};
    if (!replies.send(reply)) break;
    // Called after the answer is queued, so that a poll it prompts finds the answer there.
    if (job->notifier) job->notifier();
  }
}

}  // namespace quorvan::client_gui
