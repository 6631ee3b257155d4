/*
 * Follows a clipboard copy from its start to its settled state. `start_clipboard_copy` queues a
 * job for a worker thread, the worker writes the text, replies and then asks for a repaint, and
 * `poll_clipboard_copy` takes the reply and moves the state on. The tests hand in every time
 * themselves, so the limits are checked without waiting for them. What they do wait for is the
 * worker, since a poll made before its repaint request might find no reply.
 */
#include "client_gui/widgets/clipboard_copy.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/model/clipboard.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

using namespace std::chrono_literals;
using State = ClipboardCopyState;

// A clipboard of the test's own: it can be held so that a write waits, records what it was
// given, and counts the worker's repaint requests so the test waits on them.
struct TestClipboard {
  // Guards the fields below, shared by the test's thread and the worker's. Tests read `written`
  // without it only after a repaint was counted or the worker was joined, when the write is
  // already done.
  std::mutex mutex;
  // Serves two different waits, the writer's for release and the test's for repaints, so changes
  // are announced with `notify_all` and each waiter checks its own condition.
  std::condition_variable changed;
  bool held = false;
  // What each write returns: empty for success, otherwise the reason it failed. The text is
  // recorded in `written` either way.
  std::optional<std::string> refusal;
  std::vector<std::string> written;
  int repaints = 0;

  // The returned function keeps a pointer to this object, so the tests declare the clipboard
  // before the copy that uses it.
  ClipboardWriter writer() {
    return [this](std::string_view text) -> std::optional<std::string> {
      std::unique_lock lock(mutex);
      // Waiting lets go of the mutex, so `hold(false)` can take it and release a blocked write.
      changed.wait(lock, [&] { return !held; });
      written.emplace_back(text);
      return refusal;
    };
  }
  ClipboardNotifier notifier() {
    return [this] {
      std::lock_guard lock(mutex);
      ++repaints;
      changed.notify_all();
    };
  }
  void hold(bool on) {
    std::lock_guard lock(mutex);
    held = on;
    changed.notify_all();
  }
  // `repaints` is never reset, so `n` counts from the start of the test: a second copy waits for
  // 2. A request that came before the call is counted too.
  void wait_repaints(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return repaints >= n; });
  }
};

// A fixed start to which the tests add their offsets, in place of reading the clock.
const auto t0 = ClipboardClock::time_point{} + 1000s;

TEST(ClipboardCopy, ACopyReachesTheClipboardAndSettlesBackToIdle) {
  test::TemporaryMachine machine;
  TestClipboard test;
  ClipboardCopy copy(system_clipboard_writer(), test.notifier());
  ASSERT_TRUE(start_clipboard_copy(copy, std::string("report one"), t0));
  EXPECT_EQ(copy.state, State::Copying);
  EXPECT_EQ(clipboard_copy_label(copy.state), "Copying...");
  EXPECT_TRUE(clipboard_copy_needs_frames(copy));
  test.wait_repaints(1);
  poll_clipboard_copy(copy, t0 + 100ms);
  EXPECT_EQ(copy.state, State::Copied);
  EXPECT_EQ(platform::clipboard_text(), "report one");
  // The two seconds run from the poll that saw the reply, not from the start. Seen at t0 + 100ms,
  // the state is still Copied at t0 + 2s and turns Idle at t0 + 2.1s.
  poll_clipboard_copy(copy, t0 + 100ms + 1900ms);
  EXPECT_EQ(copy.state, State::Copied);
  poll_clipboard_copy(copy, t0 + 100ms + 2s);
  EXPECT_EQ(copy.state, State::Idle);
  EXPECT_FALSE(clipboard_copy_needs_frames(copy));

  // The diagnostics form makes its text on the worker, and the worker serves it too.
  ASSERT_TRUE(start_clipboard_copy(copy, ClipboardProducer([] { return std::string("report two"); }),
                                   t0 + 3s));
  test.wait_repaints(2);
  poll_clipboard_copy(copy, t0 + 3s);
  EXPECT_EQ(copy.state, State::Copied);
  EXPECT_EQ(platform::clipboard_text(), "report two");
}

TEST(ClipboardCopy, AClipboardThatDoesNotAnswerIsUnconfirmedAndALateAnswerStillCounts) {
  TestClipboard test;
  test.hold(true);
  ClipboardCopy copy(test.writer(), test.notifier());
  ASSERT_TRUE(start_clipboard_copy(copy, std::string("x"), t0));
  // A second copy while one is pending is refused and sends nothing.
  EXPECT_FALSE(start_clipboard_copy(copy, std::string("y"), t0 + 1s));
  // The refused start takes no request number, so the pending reply still matches.
  EXPECT_EQ(copy.last_request, 1u);
  poll_clipboard_copy(copy, t0 + 4900ms);
  EXPECT_EQ(copy.state, State::Copying);
  // The limit is five seconds from the accepted start at t0; the refused attempt at t0 + 1s does
  // not extend it.
  poll_clipboard_copy(copy, t0 + 5s);
  EXPECT_EQ(copy.state, State::Unconfirmed);
  EXPECT_EQ(clipboard_copy_label(copy.state), "Copy not confirmed");
  EXPECT_EQ(clipboard_copy_message(copy),
            "Diagnostics may not have been copied: the clipboard did not respond in time. Try "
            "again; a newer copy always replaces an older one.");
  test.hold(false);
  test.wait_repaints(1);
  // Unconfirmed does not give up the request: the reply to "x" is still taken a second after the
  // limit.
  poll_clipboard_copy(copy, t0 + 6s);
  EXPECT_EQ(copy.state, State::Copied);
  EXPECT_EQ(test.written, std::vector<std::string>{"x"});
}

TEST(ClipboardCopy, ARefusalIsShownWithPrivateDetailsHiddenAndClearsAfterEightSeconds) {
  TestClipboard test;
  test.refusal = "clipboard held by player@example.com";
  ClipboardCopy copy(test.writer(), test.notifier());
  ASSERT_TRUE(start_clipboard_copy(copy, std::string("x"), t0));
  test.wait_repaints(1);
  poll_clipboard_copy(copy, t0);
  ASSERT_EQ(copy.state, State::Failed);
  auto message = clipboard_copy_message(copy);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->find("player@example.com"), std::string::npos) << *message;
  EXPECT_EQ(*message, "Could not copy diagnostics: clipboard held by [email hidden]. Nothing was "
                      "copied; try again.");
  poll_clipboard_copy(copy, t0 + 7s);
  EXPECT_EQ(copy.state, State::Failed);
  poll_clipboard_copy(copy, t0 + 8s);
  EXPECT_EQ(copy.state, State::Idle);
  EXPECT_FALSE(clipboard_copy_message(copy));
}

// All three jobs are queued before the thread starts, so the worker finds them together and the
// result does not hang on timing.
TEST(ClipboardCopy, OnlyTheNewestQueuedJobIsCarriedOutAndAnswered) {
  TestClipboard test;
  auto [jobs, job_receiver] = base::UnboundedQueue<ClipboardJob>::make();
  auto [reply_sender, replies] = base::UnboundedQueue<ClipboardReply>::make();
  int released = 0;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    // A `shared_ptr` runs its deleter even for a null pointer, once its last copy is gone.
    // `released` therefore counts the jobs let go, the two skipped ones included.
    auto guard = std::shared_ptr<void>(nullptr, [&](void*) { ++released; });
    ClipboardJob job{n, [n, guard] { return "job " + std::to_string(n); }, {}};
    ASSERT_TRUE(jobs.send(job));
  }
  jobs = {};  // the worker serves what is queued, then ends
  auto writer = std::make_shared<const ClipboardWriter>(test.writer());
  std::thread worker(run_clipboard_worker, std::move(job_receiver), std::move(reply_sender), writer);
  worker.join();
  EXPECT_EQ(test.written, std::vector<std::string>{"job 3"});
  auto [look, reply] = replies.try_receive();
  ASSERT_EQ(look, base::UnboundedQueue<ClipboardReply>::Look::item);
  EXPECT_EQ(reply->request, 3u);
  // Closed right after the one reply: jobs 1 and 2 are dropped unanswered, and the worker's sender
  // went with its thread.
  EXPECT_EQ(replies.try_receive().first, base::UnboundedQueue<ClipboardReply>::Look::closed);
  EXPECT_EQ(released, 3);
}

TEST(ClipboardCopy, AnOlderAnswerIsDroppedAndAGoneWorkerIsReplaced) {
  TestClipboard test;
  ClipboardCopy copy(test.writer(), test.notifier());
  // A worker whose thread has ended: its job queue refuses the send, so a new one is started.
  auto [dead_jobs, dead_receiver] = base::UnboundedQueue<ClipboardJob>::make();
  auto [stale_sender, stale_replies] = base::UnboundedQueue<ClipboardReply>::make();
  dead_receiver = {};
  ClipboardReply stale{7, std::nullopt};
  ASSERT_TRUE(stale_sender.send(stale));
  // A default `std::thread` is not joinable, so it stands for a thread that is over. Reply 7 goes
  // with this worker when it is replaced and never reaches the new copy.
  copy.worker.emplace(std::move(dead_jobs), std::move(stale_replies), std::thread());
  ASSERT_TRUE(start_clipboard_copy(copy, std::string("fresh"), t0));
  EXPECT_EQ(copy.state, State::Copying);
  test.wait_repaints(1);
  poll_clipboard_copy(copy, t0);
  EXPECT_EQ(copy.state, State::Copied);
  EXPECT_EQ(test.written, std::vector<std::string>{"fresh"});

  // An answer that is not for the last request changes nothing.
  copy.state = State::Copying;
  copy.awaiting = true;
  copy.last_request = 5;
  poll_clipboard_copy(copy, t0 + 1s);
  EXPECT_EQ(copy.state, State::Copying);
}

TEST(ClipboardCopy, AWorkerThatCannotStartFailsTheCopyWithTheSystemsText) {
  test::TemporaryMachine machine;
  // Set before the start, because that is where the worker's thread is made.
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "thread.start", 8));
  TestClipboard test;
  ClipboardCopy copy(test.writer(), test.notifier());
  // True although the copy fails: the request was taken up and ended at once, with no poll needed.
  // False is for a copy refused because another is pending.
  EXPECT_TRUE(start_clipboard_copy(copy, std::string("x"), t0));
  EXPECT_EQ(copy.state, State::Failed);
  // No worker means no reply, so the copy must not be left waiting for one.
  EXPECT_FALSE(copy.awaiting);
  EXPECT_FALSE(copy.error.empty());
  EXPECT_EQ(clipboard_copy_label(copy.state), "Copy failed");
}

}  // namespace
}  // namespace quorvan::client_gui
