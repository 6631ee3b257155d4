#pragma once

// What the control handler hands the service's run: a stop flag (a single-value broadcast of a
// boolean) and a bounded queue of system events. The handler holds the sending sides.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel.hpp"

namespace quorvan::v1_client_service {

namespace detail {
struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool sender_alive = true;
  std::shared_ptr<base::Waker> waker;  // the receiving task's, told of every change
};
}  // namespace detail

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = default;
  ~StopSender() { release(); }

  void send(bool value);
  // Drops the sending side; receivers then see the flag as closed.
  void release();

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  bool value() const;
  // True once the value reads true or the sender is gone.
  bool stop_seen() const;
  // Waits until stop_seen(), or at most `budget`; whether it was seen.
  bool wait_for_stop(std::chrono::milliseconds budget) const;
  // The waker every later change of the flag notifies.
  void add_waker(std::shared_ptr<base::Waker> waker);

 private:
  std::shared_ptr<detail::StopState> state_;
};

std::pair<StopSender, StopReceiver> make_stop_flag();

struct ServiceSystemEvent {
  enum class Kind : std::uint8_t { PowerResume, SessionLogoff };
  Kind kind = Kind::PowerResume;
  std::uint32_t session_id = 0;  // for SessionLogoff

  friend bool operator==(const ServiceSystemEvent&, const ServiceSystemEvent&) = default;
};

inline constexpr std::size_t kSystemEventCapacity = 16;

namespace detail {
struct EventQueueState {
  std::mutex mutex;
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
