#pragma once

// What the Gen2 routing view and its worker task share, and nothing else: the latest wish of the
// view (a command) on a latest-value channel, and the worker's one latest update with the
// selection generation it answers, in a slot under a lock. The view never waits on either.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/channel.hpp"
#include "client_core/routing/gen2_service_session.hpp"

namespace quorvan::client_core {

using Gen2Clock = std::chrono::steady_clock;

struct Gen2WorkerCommand {
  std::vector<api_types::V1Gen2SelectedGame> games;
  std::optional<Gen2Clock::time_point> stop_deadline;
  std::uint64_t selection_generation = 0;
  std::uint64_t start_request = 0;
  std::uint64_t nudge = 0;
  bool routing_wanted = false;
  bool renew_registration = false;
};

// The latest command only; the view writes, the worker reads and copies it out.
class Gen2CommandChannel {
 public:
  void send(Gen2WorkerCommand command);
  // The view lets go of the worker.
  void close();
  struct Snapshot {
    Gen2WorkerCommand command;
    bool closed = false;
  };
  Snapshot read() const;
  const std::shared_ptr<base::Waker>& changed() const { return changed_; }

 private:
  mutable std::mutex mutex_;
  Gen2WorkerCommand command_;
  bool closed_ = false;
  std::shared_ptr<base::Waker> changed_ = std::make_shared<base::Waker>();
};

struct WorkerFailure {
  std::string text;
  bool service_issue = false;
  std::uint8_t attention = 0;
  friend bool operator==(const WorkerFailure&, const WorkerFailure&) = default;
};

namespace gen2_update {
// The reply with the proof of the service instance that sent it.
struct StatusReply {
  Gen2ServiceSession session;
};
struct Starting {};
struct SelectionApplied {};
struct Stopped {};
struct Idle {};
struct Failed {
  WorkerFailure failure;
};
struct Refused {};
struct SelectionNotApplied {};
struct Stopping {};
struct StatusDelayed {};
struct StatusLost {};
struct RetryScheduled {};
}  // namespace gen2_update

using Gen2WorkerUpdate =
    std::variant<gen2_update::StatusReply, gen2_update::Starting, gen2_update::SelectionApplied,
                 gen2_update::Stopped, gen2_update::Idle, gen2_update::Failed,
                 gen2_update::Refused, gen2_update::SelectionNotApplied, gen2_update::Stopping,
                 gen2_update::StatusDelayed, gen2_update::StatusLost,
                 gen2_update::RetryScheduled>;

// One value and the selection generation it answers; a value not yet read is replaced.
class Gen2UpdateSlot {
 public:
  explicit Gen2UpdateSlot(std::function<void()> repaint) : repaint_(std::move(repaint)) {}
  void publish(Gen2WorkerUpdate update, std::uint64_t generation);
  std::optional<std::pair<Gen2WorkerUpdate, std::uint64_t>> take();

 private:
  std::mutex mutex_;
  std::optional<std::pair<Gen2WorkerUpdate, std::uint64_t>> value_;
  std::function<void()> repaint_;
};

}  // namespace quorvan::client_core
