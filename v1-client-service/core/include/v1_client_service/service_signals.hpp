#pragma once

// What the control handler hands the service's run: a stop flag and a bounded queue of system
// events. The handler holds the sending sides.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

// The stop flag is the host's own (base::StopFlag): true, or a sender that is gone, means stop.
using base::StopFlag;

struct ServiceSystemEvent {
  enum class Kind : std::uint8_t { PowerResume, SessionLogoff };
  Kind kind = Kind::PowerResume;
  std::uint32_t session_id = 0;  // for SessionLogoff

  friend bool operator==(const ServiceSystemEvent&, const ServiceSystemEvent&) = default;
};

inline constexpr std::size_t kSystemEventCapacity = 16;

namespace detail {
// The queue between the control handler's thread and the service's run: every send, take and
// end is a job of `lane`, which owns the fields below.
struct EventQueueState {
  ScopeLane lane;
  std::deque<ServiceSystemEvent> items;
  std::size_t capacity = kSystemEventCapacity;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::shared_ptr<base::Waker> waker;  // the receiving task's, told of every event
};
}  // namespace detail

class SystemEventSender {
 public:
  explicit SystemEventSender(std::shared_ptr<detail::EventQueueState> state)
      : state_(std::move(state)) {}
  SystemEventSender(SystemEventSender&&) = default;
  SystemEventSender& operator=(SystemEventSender&&) = default;
  ~SystemEventSender() { release(); }

  // Queues without waiting; false when the queue is full or closed.
  bool try_send(ServiceSystemEvent event);
  void release();

 private:
  std::shared_ptr<detail::EventQueueState> state_;
};

class SystemEventReceiver {
 public:
  explicit SystemEventReceiver(std::shared_ptr<detail::EventQueueState> state)
      : state_(std::move(state)) {}
  SystemEventReceiver(SystemEventReceiver&&) = default;
  SystemEventReceiver& operator=(SystemEventReceiver&&) = default;
  ~SystemEventReceiver();

  std::optional<ServiceSystemEvent> try_receive();
  // No event waits and the sender is gone.
  bool closed() const;
  // The waker every later event (and the sender's end) notifies.
  void add_waker(std::shared_ptr<base::Waker> waker);

 private:
  std::shared_ptr<detail::EventQueueState> state_;
};

std::pair<SystemEventSender, SystemEventReceiver> make_system_event_queue(
    std::size_t capacity = kSystemEventCapacity);

}  // namespace quorvan::v1_client_service
