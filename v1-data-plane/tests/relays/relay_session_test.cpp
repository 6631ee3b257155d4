/*
 * Drives a relay session by calling its handler functions directly: paths are attached, activated,
 * probed, swapped and removed, and streams and datagrams are carried over them. Fake transports
 * catch the queue the session writes to, so a test feeds in a command or a relay frame and then
 * reads what was queued as short text. Time comes from a clock that tests move by hand, which
 * makes timeouts exact. Two tests run the real session loop on the io_context instead, because
 * waiting, command order and shutdown show only there. The last test checks path offers with no
 * session at all.
 */
#include "v1_data_plane/relays/relay_session.hpp"

#include "testing/fixtures/test_relay.hpp"
#include "v1_data_plane/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace quorvan::v1_data_plane {
namespace {

using api_types::Bytes;
using api_types::RelayFrame;
using api_types::RelayFrameType;
using namespace std::chrono_literals;

// Time stands still until a test adds to `at`, so two calls in a row see the same instant. The
// wall-clock value is fixed, which lets a test compare the recorded failover time exactly.
struct ManualClock final : RouteClock {
  RouteInstant at{std::chrono::hours(1)};
  RouteInstant now() const override { return at; }
  std::optional<std::uint64_t> unix_seconds() const override { return 1'700'000'000; }
};

// Starts no writer task, so nothing drains the queue behind a test's back: a frame stays there
// until the test takes it out. With `local_fails` set, the address lookup fails, which is how a
// test makes an attach fail part way.
struct FakeTransport final : PathTransport {
  bool local_fails = false;
  bool stopped = false;
  std::shared_ptr<FrameQueue> writer;
  base::Result<api_types::IpAddress> local_address() override {
    if (local_fails) return base::fail("address unreadable");
    return api_types::IpAddress::ipv4({10, 0, 0, 2});
  }
  std::optional<RelayWriterTask> start(std::uint64_t, std::shared_ptr<FrameQueue> queue,
                                       std::shared_ptr<SessionQueue>,
                                       base::TaskGroup&) override {
    // Sharing the queue with the session is what lets `frames()` read the session's output and
    // lets a test fill the queue up.
    writer = std::move(queue);
    return std::nullopt;
  }
  void stop() override { stopped = true; }
};

// A path whose task lingers for many turns of the runtime after its stop (and ignores
// cancellation), so only an owner that awaits it sees its end before its own.
using Stopper = asio::experimental::channel<void(boost::system::error_code)>;
asio::awaitable<void> linger_after_stop(std::shared_ptr<Stopper> stopper,
                                        std::shared_ptr<bool> ended) {
  // By default a `co_await` in a cancelled coroutine throws. Turning that off lets the code run on
  // to the line that sets `ended`, even when the owner cancels the task instead of waiting for it.
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await stopper->async_receive(asio::as_tuple(asio::use_awaitable));
  auto executor = co_await asio::this_coro::executor;
  // Each post gives the executor back once, so the end comes a hundred turns after the stop. An
  // owner that stops without awaiting the task would finish first and read `ended` as false.
  for (int turn = 0; turn < 100; ++turn) co_await asio::post(executor, asio::use_awaitable);
  *ended = true;
}

// Unlike the other fake, this one puts a real task into the session's task group. `ended` is
// shared with the test, so it can still be read after the session has let go of the transport.
struct LingeringTransport final : PathTransport {
  std::shared_ptr<Stopper> stopper;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  base::Result<api_types::IpAddress> local_address() override {
    return api_types::IpAddress::ipv4({10, 0, 0, 2});
  }
  std::optional<RelayWriterTask> start(std::uint64_t, std::shared_ptr<FrameQueue>,
                                       std::shared_ptr<SessionQueue> session,
                                       base::TaskGroup& tasks) override {
    // The task runs on the same executor as the session's own queue, so its turns are interleaved
    // with the session loop's.
    auto executor = session->channel->get_executor();
    stopper = std::make_shared<Stopper>(executor, 1);
    tasks.spawn(executor, linger_after_stop(stopper, ended));
    return std::nullopt;
  }
  void stop() override {
    // Closing the channel completes the pending receive with an error, which the task takes as a
    // value and not as an exception. There is no channel before `start`, hence the check.
    if (stopper) stopper->close();
  }
};

// Stands in for the game's end of a stream and records what the session does to it. With
// `taken_at_once` at zero, delivered bytes do not count as consumed, and a test has to report them
// with a `consumed` event.
struct FakeSide final : LocalStreamSide {
  std::string delivered;
  bool ended = false;
  std::uint64_t released = 0;
  std::size_t taken_at_once = 0;  // most bytes of each delivery the game takes at once
  std::optional<std::size_t> deliver(std::span<const std::uint8_t> bytes) override {
    delivered.append(bytes.begin(), bytes.end());
    // The result is how much was taken now, never more than was delivered: with a limit of 3, five
    // bytes give 3, and the other two wait for a later `consumed` event.
    return std::min(taken_at_once, bytes.size());
  }
  // Assigns and returns in one step: the end is noted and reported as delivered.
  bool deliver_end() override { return ended = true; }
  void release_window(std::uint64_t bytes) override { released += bytes; }
  void abort() override { aborted = true; }
  bool aborted = false;
};

// Turns an encoded frame into one line that tests can compare, such as "StreamData 5@16384 16384"
// for flow, offset and length. A frame type without a case of its own shows its number, so an
// unexpected frame still appears in a failed comparison.
std::string describe(const Bytes& bytes) {
  auto frame = api_types::decode_relay_frame(bytes);
  if (!frame) return "undecodable";
  const auto flow = std::to_string(frame->flow_id);
  switch (frame->type) {
    case RelayFrameType::Open: return "Open " + flow;
    case RelayFrameType::StreamData:
      return "StreamData " + flow + "@" + std::to_string(frame->offset) + " " +
             std::to_string(frame->data.size());
    case RelayFrameType::Ack: return "Ack " + flow + " " + std::to_string(frame->offset);
    case RelayFrameType::Fin: return "Fin " + flow + "@" + std::to_string(frame->offset);
    case RelayFrameType::Reset: return "Reset " + flow + " " + std::to_string(frame->reason);
    case RelayFrameType::Activate: return "Activate " + std::to_string(frame->generation);
    case RelayFrameType::Ping: return "Ping " + flow;
    case RelayFrameType::ClientDatagram: return "ClientDatagram " + flow;
    default: return "type " + std::to_string(static_cast<int>(frame->type));
  }
}

Bytes encode(const RelayFrame& frame) { return api_types::encode_relay_frame(frame).value(); }

const auto kDestination = api_types::SocketAddress::ipv4({127, 0, 0, 1}, 9000);

// Member order matters here. `made` is built from `io` and `clock`, so both come before it, and
// since members are destroyed in reverse, the session and its queues go before the io_context they
// use. `session` refers to the object behind `made.session`; a test that moves that pointer into
// the loop must not use the reference once the loop may have ended.
struct Session : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RelaySession::Made made = RelaySession::make(io.get_executor(), RelaySessionConfig{},
                                               SessionApplication{}, "group", clock);
  RelaySession& session = *made.session;
  std::map<std::uint64_t, std::shared_ptr<FakeTransport>> transports;

  // Paths made here differ in their ticket id and, where a test asks for it, in the issue time.
  // They share one relay and one exit.
  static PathDescription description(const std::string& ticket_id, std::uint64_t issued = 100) {
    PathDescription d;
    d.claims.session_id = ticket_id;
    d.claims.issued_at = issued;
    d.claims.path = {"relay-a", "exit-1"};
    return d;
  }
  // `answers` and `request` tie a path to a pending path request; the defaults make it an
  // unrequested one. The transport is filed under the path's id on success only, so a test that
  // wants to look at a refused transport has to create it and pass it in.
  base::Result<std::uint64_t> attach(const std::string& ticket_id, bool answers = false,
                                     std::uint64_t request = 0,
                                     std::shared_ptr<FakeTransport> transport = nullptr) {
    if (!transport) transport = std::make_shared<FakeTransport>();
    auto id = attach_session_path(session, transport, description(ticket_id), answers, request);
    if (id) transports[*id] = transport;
    return id;
  }
  // Every frame queued on a path since the last call.
  std::vector<std::string> frames(std::uint64_t path_id) {
    std::vector<std::string> out;
    auto& writer = transports.at(path_id)->writer;
    // `try_receive` runs the handler at once if a frame is waiting and returns false when the
    // queue is empty, which ends the loop without running the io_context. Tests also call this
    // just to discard earlier frames, so that the next comparison starts from nothing.
    while (writer->try_receive(
        [&](boost::system::error_code, Bytes bytes) { out.push_back(describe(bytes)); })) {
    }
    return out;
  }
  // The open command is handled before this returns, so the flow can be looked up right away and
  // given its fake game side. The Open frame stays in the primary's queue, and tests that don't
  // want to see it call `frames` first.
  std::shared_ptr<FakeSide> open_stream(std::uint64_t flow_id) {
    OpenFlow open;
    open.destination = kDestination;
    open.flow_id = flow_id;
    handle_session_command(session, SessionCommand{std::move(open)});
    auto side = std::make_shared<FakeSide>();
    if (auto* flow = session.flows.stream(flow_id)) flow->local = side;
    return side;
  }
  void data(std::uint64_t flow_id, std::size_t n) {
    handle_local_stream_event(session,
                              LocalStreamEvent{flow_id, LocalEventKind::data, Bytes(n, 'x'), 0});
  }
  // Goes through the real encoding, so the session decodes bytes as it would from a relay. The
  // assertion leaves only this helper: the test is marked as failed but runs on. Frames that are
  // meant to be refused are therefore given to the handler directly.
  void from_relay(std::uint64_t path_id, const RelayFrame& frame) {
    const Bytes bytes = encode(frame);
    ASSERT_TRUE(handle_server_frame(session, path_id, bytes).ok());
  }
  // Two attached paths, the first activated.
  std::pair<std::uint64_t, std::uint64_t> primary_and_standby() {
    auto a = attach("ticket-a");
    auto b = attach("ticket-b");
    // An ASSERT returns without a value, which a function with a result can't do, so these are
    // EXPECTs.
    EXPECT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(queue_path_activation(session, *a, "initial path", ActivationReason::recovery).ok());
    // Takes the activation frame out of the primary's queue, so tests see only what they cause
    // themselves.
    frames(*a);
    return {*a, *b};
  }
};

// A stream's data frame is encoded into a buffer a path writer kept on this thread, not into a
// new one.
TEST_F(Session, ADataFrameIsEncodedIntoAFrameBufferAWriterKept) {
  auto [a, b] = primary_and_standby();
  open_stream(5);
  frames(a);  // the Open
  // An empty capacity means that no kept buffer is left. Without this step a buffer kept earlier
  // on this thread could be handed out in place of the one planted below.
  while (take_frame_buffer().capacity() > 0) {
  }
  Bytes spare(kTlsRecordPlaintext + 64);
  // Moving a vector keeps its storage, so this address still identifies the buffer after it has
  // gone through the keep list, the encoder and the writer's queue.
  const std::uint8_t* spare_bytes = spare.data();
  keep_frame_buffer(std::move(spare));
  data(5, 16'384);
  std::vector<Bytes> queued;
  // Reads the raw buffers instead of using `frames`, which would turn them into text and lose the
  // address being checked.
  while (transports.at(a)->writer->try_receive(
      [&](boost::system::error_code, Bytes bytes) { queued.push_back(std::move(bytes)); })) {
  }
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.front().data(), spare_bytes);
  EXPECT_EQ(describe(queued.front()), "StreamData 5@0 16384");
  EXPECT_EQ(queued.front().size(), api_types::kFrameHeaderSize + 8 + 16'384);
}

// Goes through the reasons to refuse a path: too many paths, a used ticket, an unreadable local
// address and a request that is not pending. None of them may disturb the primary.
TEST_F(Session, AttachRefusals) {
  auto [a, b] = primary_and_standby();
  auto third = std::make_shared<FakeTransport>();
  auto refused = attach("ticket-c", false, 0, third);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "primary and standby already attached");
  // A refused transport is stopped by the attach itself; the caller does not have to do it.
  EXPECT_TRUE(third->stopped);

  // Makes room for a path, so the next refusal is due to the ticket and not to the number of
  // paths. A ticket stays used after its path is gone.
  remove_session_path(session, b);
  auto again = attach("ticket-b");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "ticket already used or session path limit reached");

  auto unreadable = std::make_shared<FakeTransport>();
  unreadable->local_fails = true;
  auto failed = attach("ticket-d", false, 0, unreadable);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "address unreadable");
  EXPECT_EQ(session.paths.size(), 1u);
  // The address failure comes before the ticket is recorded as used, so the failed attach costs
  // neither a path place nor the ticket.
  EXPECT_EQ(session.used_ticket_ids.count("ticket-d"), 0u);

  // No path request is pending here, so an answer to request 7 has nothing to match.
  auto stale = attach("ticket-e", true, 7);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "path request 7 is no longer current");
  EXPECT_EQ(session.primary, a);
}

TEST_F(Session, ActivationCountsOnlyFailovers) {
  auto [a, b] = primary_and_standby();
  // The status is a snapshot, so it has to be published before the fields below show the first
  // activation. That one takes the generation to 1 and counts as no failover.
  publish_session_status(session);
  EXPECT_EQ(session.status.transport_generation, 1u);
  EXPECT_EQ(session.status.failover_count, 0u);
  EXPECT_FALSE(session.status.last_failover_reason);
  EXPECT_EQ(session.status.primary_session_id, "ticket-a");

  open_stream(5);
  // Leaves one stream with ten unacknowledged bytes and, on the next line, one datagram flow, so
  // that the failover has one of each kind to carry over.
  data(5, 10);
  handle_session_command(session, SessionCommand{SendDatagram{9, 1, kDestination, Bytes{1}}});
  frames(a);
  ASSERT_TRUE(queue_path_activation(session, b, "transport failed", ActivationReason::recovery).ok());
  EXPECT_EQ(session.generation, 2u);
  EXPECT_EQ(session.status.failover_count, 1u);
  EXPECT_EQ(session.status.last_failover_reason, "transport failed");
  EXPECT_EQ(session.status.last_failover_unix, 1'700'000'000u);
  EXPECT_EQ(session.status.tcp_flows_continued, 1u);
  EXPECT_EQ(session.status.udp_flows_migrated, 1u);
  // The old primary is retired, without a failover of its own.
  EXPECT_TRUE(transports.at(a)->stopped);
  EXPECT_EQ(session.paths.count(a), 0u);
  // The stream opens again on the new path and sends its unacknowledged bytes again.
  EXPECT_EQ(frames(b), (std::vector<std::string>{"Activate 2", "Open 5", "StreamData 5@0 10"}));
}

TEST_F(Session, ActivationOnAFullQueueChangesNothing) {
  auto [a, b] = primary_and_standby();
  // Fills the standby's queue until it takes no more, whatever its depth, so there is no room for
  // the activation frame.
  while (transports.at(b)->writer->try_send(boost::system::error_code{}, encode(RelayFrame::pong(1)))) {
  }
  auto activated = queue_path_activation(session, b, "transport failed", ActivationReason::recovery);
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error().message, "activation queue unavailable");
  // The primary, the generation and both paths are as before, so a failed activation can be tried
  // again or given up without undoing anything.
  EXPECT_EQ(session.primary, a);
  EXPECT_EQ(session.generation, 1u);
  EXPECT_EQ(session.paths.size(), 2u);
}

TEST_F(Session, RemovingThePrimaryFailsOverToAHealthyPathOnly) {
  auto [a, b] = primary_and_standby();
  remove_session_path(session, a);
  EXPECT_EQ(session.primary, b);
  EXPECT_EQ(session.status.last_failover_reason, "transport failed");

  // Alone and silent for 3.5 s: unhealthy, so its removal leaves no primary.
  auto c = attach("ticket-c");
  ASSERT_TRUE(c.ok());
  clock->at += 3500ms;
  remove_session_path(session, b);
  EXPECT_FALSE(session.primary);
  // Records the moment the last primary went, which the grace period before the session counts as
  // lost is measured from.
  EXPECT_EQ(session.primary_lost_at, clock->at);
  publish_session_status(session);
  // A path is still attached but none is primary, which reads as "unprotected". Once that path is
  // removed as well, the state becomes "recovering".
  EXPECT_EQ(session.status.recovery_state, "unprotected");
  for (const auto& path : session.status.paths) EXPECT_NE(path.role, "primary");
  remove_session_path(session, *c);
  publish_session_status(session);
  EXPECT_EQ(session.status.recovery_state, "recovering");
}

TEST_F(Session, PumpSplitsWritesAndEndsAfterTheData) {
  auto [a, b] = primary_and_standby();
  auto side = open_stream(5);
  // 40,000 bytes make two full pieces of 16,384 and a rest of 7,232, at offsets 0, 16,384 and
  // 32,768. The end follows at offset 40,000.
  data(5, 40'000);
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::end, {}, 0});
  // Each full piece carries the largest data a frame may (16 384 bytes).
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Open 5", "StreamData 5@0 16384",
                                                 "StreamData 5@16384 16384",
                                                 "StreamData 5@32768 7232", "Fin 5@40000"}));
  // The end of a stream takes one offset after the data, so 40,001 acknowledges 40,000 bytes and
  // the end. Only the bytes are given back to the game's side as window.
  from_relay(a, RelayFrame::ack(5, 40'001));
  EXPECT_EQ(side->released, 40'000u);
  EXPECT_TRUE(session.flows.stream(5)->stream.fin_acknowledged());
  // Finished only when the relay's end has been written to the game too.
  from_relay(a, RelayFrame::fin(5, 0));
  EXPECT_TRUE(side->ended);
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::end_written, {}, 0});
  EXPECT_EQ(session.flows.stream(5), nullptr);
  EXPECT_TRUE(session.flows.retired(5));
  // Both directions ended in order, so the relay already knows and no reset notice is owed.
  EXPECT_TRUE(session.flows.pending_resets(10).empty());
  // The relay's end came at offset 0, with no data before it; counting the end as one gives an
  // acknowledgement of 1.
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 1"}));
}

// Follows one stream through data in order, a repeat, a frame on the wrong path and a gap, then a
// second stream through a reset by the relay. The order counts, since each step builds on the
// offset reached before it.
TEST_F(Session, RelayStreamFrames) {
  auto [a, b] = primary_and_standby();
  auto side = open_stream(5);
  frames(a);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  from_relay(a, RelayFrame::stream_data(5, 0, hello));
  EXPECT_EQ(side->delivered, "hello");
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::consumed, {}, 5});
  // With no data of the game's to ride with, the acknowledgement is held (the tick sends it).
  EXPECT_TRUE(frames(a).empty());
  send_held_acknowledgements(session);
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 5"}));
  // A repeat delivers nothing and makes the acknowledgement go out again.
  from_relay(a, RelayFrame::stream_data(5, 2, api_types::ByteView(hello).subspan(2)));
  EXPECT_EQ(side->delivered, "hello");
  send_held_acknowledgements(session);
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 5"}));
  // On the standby a frame is stale.
  from_relay(b, RelayFrame::stream_data(5, 5, hello));
  // The frame would have been next in order at offset 5, but it came over the path that is not
  // primary, so it is counted and dropped.
  EXPECT_EQ(session.status.stale_frames_dropped, 1u);
  // A gap costs the stream, not the path, and the relay is told.
  from_relay(a, RelayFrame::stream_data(5, 9, hello));
  // The next byte due is at offset 5, so data at 9 would leave 5 to 8 missing.
  EXPECT_EQ(session.flows.stream(5), nullptr);
  EXPECT_TRUE(side->aborted);  // the game's connection is reset, not ended
  EXPECT_EQ(session.flows.pending_resets(10), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(session.primary, a);

  // The relay's own Reset retires the flow without a notice back.
  auto reset_side = open_stream(6);
  from_relay(a, RelayFrame::reset(6, 1));
  EXPECT_TRUE(session.flows.retired(6));
  EXPECT_TRUE(reset_side->aborted);
  EXPECT_EQ(session.flows.pending_resets(10), (std::vector<std::uint64_t>{5}));
  // Two bytes are too short to be a frame, and the error goes back to the caller instead of being
  // charged to a stream.
  EXPECT_FALSE(handle_server_frame(session, a, Bytes{'Q', 'V'}).ok());
}

// What the game's socket took while the frame was handled counts as consumed then; the rest only
// once the pipe reports it written.
TEST_F(Session, BytesTheGameTookAtOnceAreConsumedWithoutAWrittenReport) {
  auto [a, b] = primary_and_standby();
  auto side = open_stream(5);
  frames(a);
  side->taken_at_once = 3;
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  from_relay(a, RelayFrame::stream_data(5, 0, hello));
  // Three of the five bytes were taken during delivery, so the consumed offset is already 3 before
  // any event. The event for the other two brings it to 5, and the next five, taken whole, bring
  // it to 10.
  EXPECT_EQ(session.flows.stream(5)->stream.consumed_offset(), 3u);
  send_held_acknowledgements(session);
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 3"}));
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::consumed, {}, 2});
  side->taken_at_once = 5;
  from_relay(a, RelayFrame::stream_data(5, 5, hello));
  EXPECT_EQ(session.flows.stream(5)->stream.consumed_offset(), 10u);
  // The acknowledgement rides ahead of the game's answer.
  data(5, 1);
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 10", "StreamData 5@0 1"}));
}

// The acknowledgement of what the game answers travels ahead of the answer, in its write, and
// once only; one that nothing follows still goes out at the session's tick.
TEST_F(Session, AnOwedAcknowledgementGoesAheadOfTheNextDataAndIsNeverLost) {
  auto [a, b] = primary_and_standby();
  auto side = open_stream(5);
  frames(a);
  const Bytes request(10, 'q');
  from_relay(a, RelayFrame::stream_data(5, 0, request));
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::consumed, {}, 10});
  EXPECT_TRUE(frames(a).empty());
  // The held acknowledgement goes out first and the data after it. Sending it this way also clears
  // the hold, so the explicit flush below finds nothing.
  data(5, 3);
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 10", "StreamData 5@0 3"}));
  send_held_acknowledgements(session);
  EXPECT_TRUE(frames(a).empty());

  // Ahead of the end of stream too, and ahead of every piece of a long write.
  from_relay(a, RelayFrame::stream_data(5, 10, request));
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::consumed, {}, 10});
  // Three bytes went out before, so this write starts at offset 3: 16,384 bytes, then 3,616 from
  // offset 16,387, ending at 20,003. The acknowledgement of 20 goes once, ahead of the first
  // piece, and not again before the second.
  data(5, 20'000);
  from_relay(a, RelayFrame::stream_data(5, 20, request));
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::consumed, {}, 10});
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::end, {}, 0});
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 20", "StreamData 5@3 16384",
                                                 "StreamData 5@16387 3616", "Ack 5 30",
                                                 "Fin 5@20003"}));

  // Held through the loop's turn and its wait, the acknowledgement goes out at the next tick
  // when no data of the game's comes to ride with it.
  from_relay(a, RelayFrame::stream_data(5, 30, request));
  handle_session_command(session,
                         SessionCommand{LocalStreamEvent{5, LocalEventKind::consumed, {}, 10}});
  EXPECT_TRUE(frames(a).empty());
  // The tick queues probes as well, so the helper below keeps just the acknowledgements.
  ASSERT_TRUE(run_session_tick(session));
  const auto acks = [](const std::vector<std::string>& sent) {
    std::vector<std::string> out;
    for (const auto& f : sent) {
      if (f.rfind("Ack", 0) == 0) out.push_back(f);
    }
    return out;
  };
  EXPECT_EQ(acks(frames(a)), (std::vector<std::string>{"Ack 5 40"}));

  // One that opens a quarter of the window or more goes at once: a relay sending in bulk is not
  // held up. One short of it waits.
  constexpr std::size_t kQuarter = kStreamWindow / 4;
  const Bytes piece(api_types::kMaxFrameData, 'p');
  std::uint64_t at = 40;
  // Sends at least a quarter of the window in the largest pieces a frame may carry, so the
  // consumed reports below are covered by data that was delivered.
  for (std::size_t sent = 0; sent < kQuarter; sent += piece.size()) {
    from_relay(a, RelayFrame::stream_data(5, at, piece));
    at += piece.size();
  }
  // One byte short of the quarter is still held. The single byte after it completes the quarter,
  // which shows that the amount adds up over events since the last acknowledgement, at offset 40.
  handle_local_stream_event(session,
                            LocalStreamEvent{5, LocalEventKind::consumed, {}, kQuarter - 1});
  EXPECT_TRUE(frames(a).empty());
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::consumed, {}, 1});
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 " + std::to_string(40 + kQuarter)}));

  // The acknowledgement of the relay's end is not held either.
  from_relay(a, RelayFrame::fin(5, at));
  handle_local_stream_event(session, LocalStreamEvent{5, LocalEventKind::end_written, {}, 0});
  // As with the game's own end, the relay's end counts for one offset after its data.
  EXPECT_EQ(frames(a), (std::vector<std::string>{"Ack 5 " + std::to_string(at + 1)}));

  // A flow closed while its acknowledgement is held owes nothing more.
  auto other = open_stream(6);
  frames(a);
  from_relay(a, RelayFrame::stream_data(6, 0, request));
  handle_local_stream_event(session, LocalStreamEvent{6, LocalEventKind::consumed, {}, 10});
  // Closing drops the held acknowledgement. The flow leaves a reset notice behind, but that waits
  // for `flush_session_flows`, so it does not show up in the queue here.
  close_relay_flow(session, 6, true);
  send_held_acknowledgements(session);
  EXPECT_TRUE(frames(a).empty());
}

TEST_F(Session, ResetNoticesGoOutInBatchesOf128) {
  auto [a, b] = primary_and_standby();
  // Opening and closing each flow at once leaves 300 reset notices pending, in the order of their
  // ids.
  for (std::uint64_t id = 1; id <= 300; ++id) {
    open_stream(id);
    close_relay_flow(session, id, true);
  }
  // Replaces the queue with an empty one that has room for 1,000 frames, so neither the earlier
  // Open frames nor a full queue affects the count. The session's path must be given the same
  // queue on the next line, or `frames` would read one that nothing writes to.
  transports.at(a)->writer = std::make_shared<FrameQueue>(io.get_executor(), 1000);
  session.paths.at(a).writer = transports.at(a)->writer;
  flush_session_flows(session);
  const auto sent = frames(a);
  ASSERT_EQ(sent.size(), 128u);
  EXPECT_EQ(sent.front(), "Reset 1 0");
  EXPECT_EQ(sent.back(), "Reset 128 0");
  // One flush sends 128 of the 300 notices and the other 172 stay pending for later flushes.
  EXPECT_EQ(session.flows.pending_resets(1000).size(), 172u);
}

// With no path at all a replacement is requested at once. With one path the need is for a standby,
// which is less urgent and has to last a while first.
TEST_F(Session, PathNeedByPathCount) {
  evaluate_path_need(session, clock->at);
  ASSERT_TRUE(session.tracker.pending);
  EXPECT_EQ(session.tracker.pending->kind, PathRequestKind::replacement);

  auto a = attach("ticket-a");
  ASSERT_TRUE(a.ok());
  // After this evaluation the replacement request is gone, because a path exists, and the wait for
  // a standby request is running. The evaluation 3 s later makes the request.
  evaluate_path_need(session, clock->at);
  EXPECT_FALSE(session.tracker.pending);  // a standby need waits 3 s first
  clock->at += 3s;
  evaluate_path_need(session, clock->at);
  ASSERT_TRUE(session.tracker.pending);
  EXPECT_EQ(session.tracker.pending->kind, PathRequestKind::standby);
  publish_session_status(session);
  ASSERT_TRUE(session.status.path_request);
  EXPECT_EQ(session.status.path_request->kind, "standby");
  EXPECT_EQ(session.status.standby_state, "requesting");
}

TEST_F(Session, SilentPrimaryFailsOverToAnsweringStandby) {
  auto [a, b] = primary_and_standby();
  for (int round = 1; round <= 4; ++round) {
    clock->at += 1s;
    // No tick runs here, so the probe is recorded by hand before its answer is fed in. The standby
    // answers in each of the four rounds while the primary stays silent for 4 s.
    record_probe_sent(session.paths.at(b).health, round, clock->at);
    from_relay(b, RelayFrame::pong(round));
  }
  evaluate_path_switch(session, clock->at);
  EXPECT_EQ(session.primary, b);
  ASSERT_TRUE(session.status.last_failover_reason);
  // `rfind` with position 0 tests for a prefix; the rest of the text, which tells how long the
  // silence was, is left open.
  EXPECT_EQ(session.status.last_failover_reason->rfind("primary silent for ", 0), 0u)
      << *session.status.last_failover_reason;
}

TEST_F(Session, CandidateTrialDeadline) {
  struct Case {
    RouteDuration after_activation;
    RouteDuration deadline_after_attach;
  };
  // In the first case the deadline falls 100 s after the activation, 30 + 70. Measured the same
  // way, the second case would have just 20 s left after 80 s, but the candidate gets 45 s for its
  // trial.
  for (const auto& c : {Case{30s, 70s}, Case{80s, 45s}}) {
    auto local_clock = std::make_shared<ManualClock>();
    // A session of its own for each case, since the time since activation and the pending switch
    // must not carry over.
    auto local = RelaySession::make(io.get_executor(), RelaySessionConfig{}, SessionApplication{},
                                    "group", local_clock);
    auto& s = *local.session;
    auto t1 = std::make_shared<FakeTransport>();
    auto t2 = std::make_shared<FakeTransport>();
    auto t3 = std::make_shared<FakeTransport>();
    auto a = attach_session_path(s, t1, description("a"), false, 0);
    auto b = attach_session_path(s, t2, description("b"), false, 0);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(queue_path_activation(s, *a, "initial path", ActivationReason::recovery).ok());
    local_clock->at += c.after_activation;
    set_optimize_requested(s, false);
    evaluate_path_need(s, local_clock->at);
    ASSERT_TRUE(s.tracker.pending);
    const auto request = s.tracker.pending->request_id;
    // The offer has to be accepted under the id of the pending request before the attach, which
    // then names the same id. The issue time of 200 is the same in the offer and in the path's
    // claims.
    ASSERT_TRUE(s.tracker.accept_path_offer(request, 200, local_clock->at).ok());
    // A third path is accepted here because it answers the pending request; without one it would
    // be refused, as two are already attached.
    auto candidate = attach_session_path(s, t3, description("c", 200), true, request);
    ASSERT_TRUE(candidate.ok()) << candidate.error().message;
    ASSERT_TRUE(s.pending_switch);
    // The deadline is an absolute instant, so the current time is taken off to get the length of
    // the trial.
    EXPECT_EQ(s.pending_switch->deadline - local_clock->at, c.deadline_after_attach);
    EXPECT_EQ(s.status.optimize_candidates, 1u);
  }
}

TEST_F(Session, TicksProbeEveryIntervalAndCountLateProbesAsLosses) {
  auto [a, b] = primary_and_standby();
  // Empties the standby's queue too, as the helper did for the primary, so the probe lists start
  // clean on both paths.
  frames(b);
  auto pings = [&](std::uint64_t path) {
    std::vector<std::string> out;
    for (auto& f : frames(path)) {
      if (f.rfind("Ping", 0) == 0) out.push_back(f);
    }
    return out;
  };
  ASSERT_TRUE(run_session_tick(session));  // the first tick probes at once
  EXPECT_EQ(pings(a), (std::vector<std::string>{"Ping 1"}));
  EXPECT_EQ(pings(b), (std::vector<std::string>{"Ping 1"}));
  // 900 ms after the first round no probe is due. The next 100 ms complete the interval of one
  // second and bring Ping 2.
  clock->at += 900ms;
  ASSERT_TRUE(run_session_tick(session));
  EXPECT_TRUE(pings(a).empty());
  clock->at += 100ms;
  ASSERT_TRUE(run_session_tick(session));
  EXPECT_EQ(pings(a), (std::vector<std::string>{"Ping 2"}));
  from_relay(a, RelayFrame::pong(2));
  // Ping 1 was sent 2 s before the next-but-one round: a loss; Ping 2 was answered.
  clock->at += 1s;
  ASSERT_TRUE(run_session_tick(session));
  // Two seconds in, two outcomes are settled: one for the answered Ping 2 and one for Ping 1,
  // which had no answer in all that time.
  EXPECT_EQ(session.paths.at(a).health.outcomes, (std::deque<std::uint8_t>{1, 0}));
}

TEST_F(Session, StalledStreamIsSentAgainFromTheAcknowledgedOffset) {
  auto [a, b] = primary_and_standby();
  open_stream(5);
  open_stream(6);
  data(5, 10);
  data(6, 10);
  // Stream 6 has all its bytes acknowledged, so it has nothing to send again however long it stays
  // quiet.
  from_relay(a, RelayFrame::ack(6, 10));
  frames(a);
  clock->at += 2900ms;
  from_relay(a, RelayFrame::ack(5, 4));  // progress: the 3 s start again
  clock->at += 2900ms;
  check_stalled_streams(session, clock->at);
  // Between this check and the last progress lie 2.9 s, although 5.8 s have passed since the data
  // was sent, so nothing may go out yet.
  flush_session_flows(session);
  EXPECT_TRUE(frames(a).empty());
  clock->at += 100ms;  // 3 s after the last progress; the acknowledged stream 6 stays quiet
  check_stalled_streams(session, clock->at);
  flush_session_flows(session);
  // Four of the ten bytes were acknowledged, so the resend starts at offset 4 and carries the
  // other six.
  EXPECT_EQ(frames(a), (std::vector<std::string>{"StreamData 5@4 6"}));
}

TEST_F(Session, LostAfterTheGraceWithoutAPrimary) {
  auto [a, b] = primary_and_standby();
  // The standby goes first, so that removing the primary finds no path to fail over to.
  remove_session_path(session, b);
  remove_session_path(session, a);
  ASSERT_TRUE(run_session_tick(session));
  // Moves the clock by exactly the grace period: reaching it is enough. Until then the tick
  // returns true; false tells the caller that the session is over.
  clock->at += session.config.relay_first;
  EXPECT_FALSE(run_session_tick(session));
  EXPECT_TRUE(session.lost);
  EXPECT_EQ(session.status.recovery_state, "lost");
}

TEST_F(Session, DatagramLimitsOnTheHandle) {
  const auto& handle = made.handle;
  // 65,507 bytes is the most a UDP datagram can carry over IPv4: 65,535 less 20 for the IP header
  // and 8 for the UDP header. One byte more is refused before it reaches the queue.
  EXPECT_EQ(handle.send_relay_datagram(1, 1, kDestination, Bytes(65'507)), DatagramSendResult::ok);
  EXPECT_EQ(handle.send_relay_datagram(1, 1, kDestination, Bytes(65'508)),
            DatagramSendResult::invalid);
  EXPECT_EQ(handle.send_relay_datagram(0, 1, kDestination, Bytes(1)), DatagramSendResult::invalid);
  // Counts from 1 because the accepted datagram above already holds a place; the two invalid ones
  // took none. No loop runs to take commands out, so the queue ends up exactly full.
  for (std::size_t i = 1; i < kSessionCommandQueueDepth; ++i) {
    ASSERT_EQ(handle.send_relay_datagram(1, 1, kDestination, Bytes(1)), DatagramSendResult::ok);
  }
  EXPECT_EQ(handle.send_relay_datagram(1, 1, kDestination, Bytes(1)),
            DatagramSendResult::queue_full);
  // Aborts share the command queue with datagrams, so with the queue full this one fails at once
  // instead of waiting.
  EXPECT_FALSE(handle.try_abort_flow(1));
  EXPECT_EQ(to_text(DatagramSendResult::queue_full), "UDP send queue full");
}

// The flows' traffic on the primary publishes no status; a frame that changes what the status
// shows (a probe answer, a frame on another path, a broken frame that costs its path) still does.
TEST_F(Session, OnlyCommandsThatMayChangeTheStatusPublishIt) {
  auto [a, b] = primary_and_standby();
  // Sends from flow 9, endpoint 1 first, the pair that the replies below carry.
  handle_session_command(session, SessionCommand{SendDatagram{9, 1, kDestination, Bytes{1}}});
  const auto reply = encode(RelayFrame::datagram(RelayFrameType::RelayDatagram, 9, 1,
                                                 kDestination, Bytes{2}));
  Bytes broken = reply;
  std::fill(broken.begin() + 20, broken.begin() + 28, 0);  // endpoint id 0
  open_stream(5);
  struct Case {
    const char* name;
    std::uint64_t path;  // 0: no frame, a datagram sent
    Bytes frame;
    bool published;
  };
  // The order matters: the broken frame costs the session its primary, so it has to come last. The
  // standby case before it needs the primary to be still in place.
  const Case cases[] = {
      {"datagram sent", 0, {}, false},
      {"datagram delivered on the primary", a, reply, false},
      {"empty datagram delivered on the primary", a,
       encode(RelayFrame::datagram(RelayFrameType::RelayDatagram, 9, 1, kDestination, Bytes{})),
       false},
      {"stream data on the primary", a, encode(RelayFrame::stream_data(5, 0, Bytes{4})), false},
      {"datagram on the standby", b, reply, true},
      {"probe answer on the primary", a, encode(RelayFrame::pong(1)), true},
      {"broken datagram on the primary", a, broken, true},
  };
  auto watch = made.handle.status();
  for (const auto& c : cases) {
    (void)watch.borrow_and_update();
    // The count runs on through the cases, so each one compares with its own starting value. Only
    // the frame on the standby adds one.
    const auto stale = session.status.stale_frames_dropped;
    SessionCommand command = c.path == 0
                                 ? SessionCommand{SendDatagram{9, 1, kDestination, Bytes{3}}}
                                 : SessionCommand{PathFrame{c.path, c.frame}};
    handle_session_command(session, std::move(command));
    EXPECT_EQ(watch.has_changed(), c.published) << c.name;
    (void)watch.borrow_and_update();
    // Data from the game follows each case, also the last one, where the primary has changed. It
    // must not publish a status either, so the watch is marked as seen just before.
    handle_session_command(session,
                           SessionCommand{LocalStreamEvent{5, LocalEventKind::data, Bytes(3, 'x'), 0}});
    EXPECT_FALSE(watch.has_changed()) << "the game's bytes after " << c.name;
    EXPECT_EQ(session.status.stale_frames_dropped, stale + (c.path == b ? 1 : 0)) << c.name;
  }
  // The broken frame cost the primary; the datagrams delivered before it reached the queue
  // whole, taken out of their frames.
  EXPECT_EQ(session.paths.count(a), 0u);
  // Two datagrams wait here, the one with a payload and the empty one. The copy that came over the
  // standby was dropped as stale, so a third read finds nothing.
  auto first = made.datagrams.try_receive();
  auto second = made.datagrams.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload, Bytes{2});
  EXPECT_EQ(first->endpoint_id, 1u);
  EXPECT_EQ(first->source.port, kDestination.port);
  EXPECT_TRUE(second->payload.empty());
  EXPECT_FALSE(made.datagrams.try_receive());
}


// The session's own events are handled where they arise only while its loop waits with nothing
// in hand, and only from its own executor: a command already given to the loop keeps its place
// ahead of them.
TEST_F(Session, EventsAreHandledAtOnceOnlyWhileTheLoopWaitsWithNothingInHand) {
  // Holds the queue on its own account, because the session is moved into the loop further down.
  auto queue = session.queue;
  boost::asio::io_context elsewhere;
  // Whether an event was handled at once; a handled one is answered before the call returns.
  const auto at_once = [&](const asio::any_io_executor& on) {
    using Reply = ReplySlot<std::set<std::uint64_t>>;
    // Room for one answer lets the reply be stored with nobody waiting for it, so the read below
    // can tell whether it came before the call returned.
    auto reply = std::make_shared<Reply::Channel>(io.get_executor(), 1);
    std::vector<SessionCommand> events;
    events.emplace_back(ActiveFlows{Reply(reply)});
    const bool handled = handle_session_events_at_once(*queue, on, events);
    const bool answered = reply->try_receive([](boost::system::error_code, auto) {});
    EXPECT_EQ(handled, answered);
    return handled;
  };
  EXPECT_FALSE(at_once(io.get_executor()));  // no loop waits yet
  auto handle = made.handle;
  boost::asio::co_spawn(io, run_session(std::move(made.session)), boost::asio::detached);
  // Runs what is ready and returns without blocking, which takes the loop as far as its first
  // wait.
  io.poll();
  EXPECT_TRUE(at_once(io.get_executor()));
  EXPECT_TRUE(at_once(io.get_executor()));  // the loop still waits
  EXPECT_FALSE(at_once(elsewhere.get_executor()));
  // Offered by another sender: the waiting loop has it in hand until it has run.
  ASSERT_TRUE(handle.try_set_optimize_requested(true));
  EXPECT_FALSE(at_once(io.get_executor()));
  io.poll();
  EXPECT_TRUE(at_once(io.get_executor()));
}

}  // namespace
}  // namespace quorvan::v1_data_plane

namespace quorvan::v1_data_plane {
namespace {

// One change to an offer that would otherwise be accepted. `change` may alter the offer, the path
// to be replaced or the bound interface, and `with_replaced` decides whether the replaced path is
// passed to the check at all.
struct OfferCase {
  const char* name;
  std::function<void(api_types::V1TransportOffer&, PathDescription&, std::optional<std::string>&)>
      change;
  bool with_replaced;
  const char* expect;  // "" for accepted
};

// Removes the standby, then stops the session; what each path's task had done by then.
asio::awaitable<std::vector<bool>> detach_then_shut_down(RelaySessionHandle handle,
                                                         std::shared_ptr<bool> primary_ended,
                                                         std::shared_ptr<bool> standby_ended) {
  // After this the standby is no longer among the session's paths, but its task still has its
  // hundred turns to go. The shutdown has to wait for it as well as for the primary's.
  const bool detached = (co_await handle.detach_path("ticket-b")).ok();
  const bool stopped = (co_await handle.shutdown()).ok();
  // Nothing suspends between the shutdown's answer and the reading of the flags, so they show what
  // had ended by the time of the answer.
  co_return std::vector<bool>{detached, stopped, *primary_ended, *standby_ended};
}

TEST_F(Session, StopAwaitsThePathTasksIncludingARemovedOnes) {
  auto primary = std::make_shared<LingeringTransport>();
  auto standby = std::make_shared<LingeringTransport>();
  auto a = attach_session_path(session, primary, description("ticket-a"), false, 0);
  auto b = attach_session_path(session, standby, description("ticket-b"), false, 0);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(queue_path_activation(session, *a, "initial path", ActivationReason::recovery).ok());
  auto handle = made.handle;
  asio::co_spawn(io, run_session(std::move(made.session)), asio::detached);
  std::vector<bool> seen;
  asio::co_spawn(io, detach_then_shut_down(handle, primary->ended, standby->ended),
                 [&](std::exception_ptr, std::vector<bool> result) { seen = std::move(result); });
  // The limit keeps a task that never ends from hanging the test. In that case `seen` stays empty
  // and the comparison fails.
  io.run_for(std::chrono::seconds(10));
  // detached, stopped, and both tasks' ends observed before the stop's answer
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true}));
}

TEST(CheckPathOffer, RefusalsInOrder) {
  SessionApplication application{"test-game", {api_types::ProcessMatcher{"game.exe", {}, {}, {}, {}, {}}}};
  // Builds claims that agree with the application in its slug, the digest of its matchers and the
  // executable names, so each case below breaks just what it names.
  auto good_claims = [&] {
    auto claims = ::quorvan::testing::test_route_claims();
    claims.game_slug = application.game_slug;
    claims.matchers_sha256 = digest_process_matchers(application.matchers);
    claims.executable_basenames = collect_distinct_executables(application.matchers);
    return claims;
  };
  const std::vector<OfferCase> cases = {
      {"good", [](auto&, auto&, auto&) {}, false, ""},
      {"good replacement", [](auto&, auto&, auto&) {}, true, ""},
      {"other game", [](auto& o, auto&, auto&) { o.ticket.claims.game_slug = "other-game"; }, false,
       "ticket application mismatch"},
      {"other executables",
       [](auto& o, auto&, auto&) { o.ticket.claims.executable_basenames = {"other.exe"}; }, false,
       "ticket application mismatch"},
      {"other account", [](auto&, auto& r, auto&) { r.claims.account_id = "account-2"; }, true,
       "path identity mismatch"},
      {"other exit", [](auto& o, auto&, auto&) { o.ticket.claims.path = {"relay-1", "exit-2"}; },
       true, "replacement path must converge on the existing exit"},
      {"one empty path", [](auto&, auto& r, auto&) { r.claims.path.clear(); }, true,
       "replacement path must converge on the existing exit"},
      {"interface not bound",
       [](auto& o, auto&, auto&) { o.interface_id = "0006000001000000"; }, false,
       "offered interface must be bound"},
      {"interface bound elsewhere",
       [](auto& o, auto&, auto& bound) {
         o.interface_id = "0006000001000000";
         bound = "0006000002000000";
       },
       false, "offered interface must be bound"},
      {"interface bound",
       [](auto& o, auto&, auto& bound) {
         o.interface_id = "0006000001000000";
         bound = "0006000001000000";
       },
       false, ""},
  };
  for (const auto& c : cases) {
    api_types::V1TransportOffer offer;
    offer.ticket.claims = good_claims();
    offer.ticket.claims.path = {"relay-1", "exit-1"};
    PathDescription replaced;
    // The replaced path starts with the same claims as the offer, so account and exit agree until
    // `change` alters one side.
    replaced.claims = offer.ticket.claims;
    std::optional<std::string> bound;
    // Comes after both sides are set up and before the check. The cases that leave the interface
    // id alone need no bound interface.
    c.change(offer, replaced, bound);
    TicketClock clock;
    auto checked = check_path_offer(application, offer, c.with_replaced ? &replaced : nullptr,
                                    bound, clock);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().message, c.expect) << c.name;
  }

  // A ticket-time refusal comes first of these and is recorded under "offer".
  api_types::V1TransportOffer expired;
  expired.ticket.claims = good_claims();
  // Moves both times back by 7,200 s, so the ticket keeps its length but has run out. It also
  // names another game, and the message below shows that the time is checked first.
  expired.ticket.claims.issued_at -= 7200;
  expired.ticket.claims.expires_at -= 7200;
  expired.ticket.claims.game_slug = "other-game";
  TicketClock clock;
  auto refused = check_path_offer(application, expired, nullptr, std::nullopt, clock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("ticket not currently valid: expired ", 0), 0u);
  const auto status = clock.report_status();
  // The check reports a time refusal to the clock it was given. This clock is new, so the count is
  // exactly one.
  EXPECT_EQ(status.refusals, 1u);
  ASSERT_TRUE(status.last_refusal);
  EXPECT_EQ(status.last_refusal->stage, "offer");
}

}  // namespace
}  // namespace quorvan::v1_data_plane
