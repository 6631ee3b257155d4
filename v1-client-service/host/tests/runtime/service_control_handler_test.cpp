/*
 * Drives the service control handler directly with raw control codes, event types and payload
 * bytes, and checks three outcomes: the number answered, the events queued for the host loop, and
 * the stop flag. The harness gives the handler the sending ends of the flag and the queue and
 * keeps the receiving ends. A control is therefore judged by what comes out of those two channels.
 * Events can be drained after a stop, because the receivers outlive the senders the handler lets
 * go.
 */
#include <gtest/gtest.h>

#include "platform/model/service_control.hpp"
#include "service_main.hpp"

namespace quorvan::v1_client_service {
namespace {

using Kind = ServiceSystemEvent::Kind;
using namespace std::chrono_literals;

struct Harness {
  Harness() {
    // The receiver has to be subscribed before the sender is moved into the handler, since the
    // harness has no sender afterwards.
    StopFlag::Sender stop_tx(false);
    auto [event_tx, event_rx] = make_system_event_queue();
    stop.emplace(stop_tx.subscribe());
    events.emplace(std::move(event_rx));
    handler.emplace(std::move(stop_tx), std::move(event_tx));
  }
  std::uint32_t send(std::uint32_t control, std::uint32_t event_type = 0,
                     std::vector<std::uint8_t> data = {}) {
    return handler->handle_service_control(control, event_type, data);
  }
  std::vector<ServiceSystemEvent> drain() {
    // Takes what is queued now and ends at the first empty receive, so an empty result means the
    // control queued nothing.
    std::vector<ServiceSystemEvent> out;
    while (auto e = events->try_receive()) out.push_back(*e);
    return out;
  }
  std::optional<StopFlag::Receiver> stop;
  std::optional<SystemEventReceiver> events;
  std::optional<ServiceControlHandler> handler;
};

TEST(ServiceControlHandler, AnswersEveryControl) {
  struct Case {
    const char* what;
    std::uint32_t control;
    std::uint32_t event_type;
    std::vector<std::uint8_t> data;
    std::uint32_t answer;
    std::vector<ServiceSystemEvent> queued;
  };
  const auto logoff_data = platform::encode_session_notification(7);
  // An answer of 0 does not imply an event: only a logoff with its record and an automatic resume
  // queue one. For control 14, reason 11 is answered 0 while its neighbour 12 gets 120.
  const Case cases[] = {
      {"interrogate", 4, 0, {}, 0, {}},
      {"logoff", 14, 6, logoff_data, 0, {{Kind::SessionLogoff, 7}}},
      {"logoff without its record", 14, 6, {}, 0, {}},
      {"logon", 14, 5, logoff_data, 0, {}},
      {"lock", 14, 7, logoff_data, 0, {}},
      {"session reason 11", 14, 11, {}, 0, {}},
      {"session reason 12", 14, 12, {}, 120, {}},
      {"session reason 0", 14, 0, {}, 120, {}},
      {"resume automatic", 13, 18, {}, 0, {{Kind::PowerResume, 0}}},
      {"suspend", 13, 4, {}, 0, {}},
      {"power setting change", 13, 0x8013, {}, 0, {}},
      {"power type 8", 13, 8, {}, 120, {}},
      {"power type 1", 13, 1, {}, 120, {}},
      {"pause", 2, 0, {}, 120, {}},
      {"continue", 3, 0, {}, 120, {}},
      {"parameter change", 6, 0, {}, 120, {}},
      {"network binding", 7, 0, {}, 120, {}},
      {"device event", 11, 0, {}, 120, {}},
      {"time change", 16, 0, {}, 120, {}},
      {"trigger event", 32, 0, {}, 120, {}},
      {"user defined 128", 128, 0, {}, 120, {}},
      {"user defined 255", 255, 0, {}, 120, {}},
  };
  for (const auto& c : cases) {
    // A fresh handler per row keeps one row's events or stop from reaching the next.
    Harness h;
    EXPECT_EQ(h.send(c.control, c.event_type, c.data), c.answer) << c.what;
    EXPECT_EQ(h.drain(), c.queued) << c.what;
    EXPECT_FALSE(stop_seen(*h.stop)) << c.what;
  }
}

TEST(ServiceControlHandler, StopShutdownAndPreshutdownSetTheFlagAndRelease) {
  for (std::uint32_t control : {1u, 5u, 15u}) {
    Harness h;
    // Queues one resume event first, so there is something left to deliver after the stop.
    EXPECT_EQ(h.send(13, 18), 0u);
    EXPECT_EQ(h.send(control), 0u) << control;
    EXPECT_TRUE(h.stop->borrow()) << control;
    EXPECT_TRUE(h.stop->sender_gone()) << control;
    EXPECT_TRUE(stop_seen(*h.stop));
    // What was queued before the stop is still delivered; then the queue is closed.
    EXPECT_EQ(h.drain().size(), 1u);
    EXPECT_TRUE(h.events->closed());
    // A logoff after the stop is still answered 0 but queues nothing, and an unsupported control
    // such as 2 keeps its 120.
    EXPECT_EQ(h.send(14, 6, platform::encode_session_notification(3)), 0u);
    EXPECT_TRUE(h.drain().empty());
    EXPECT_EQ(h.send(1), 0u);
    EXPECT_EQ(h.send(2), 120u);
  }
}

TEST(ServiceControlHandler, SeventeenthLogoffIsDroppedButAnswered) {
  Harness h;
  // Sessions 100 to 116 are sent with no drain between them. The queue holds 16, so 116 is the one
  // lost and 115 is the last kept.
  for (std::uint32_t i = 0; i < 17; ++i) {
    EXPECT_EQ(h.send(14, 6, platform::encode_session_notification(100 + i)), 0u);
  }
  auto queued = h.drain();
  ASSERT_EQ(queued.size(), 16u);
  EXPECT_EQ(queued.front().session_id, 100u);
  EXPECT_EQ(queued.back().session_id, 115u);
}

TEST(StopFlag, ClosedSenderCountsAsStop) {
  StopFlag::Sender sender(false);
  auto receiver = sender.subscribe();
  EXPECT_FALSE(stop_seen(receiver));
  sender.release();
  // The value is still false after the release; stop_seen reports a stop because the sender is
  // gone.
  EXPECT_FALSE(receiver.borrow());
  EXPECT_TRUE(stop_seen(receiver));
}

}  // namespace
}  // namespace quorvan::v1_client_service
