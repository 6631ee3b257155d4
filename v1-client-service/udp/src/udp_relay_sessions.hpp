#pragma once

// The relay sessions of the scope's exits, as the capture worker carries them: datagrams handed
// over to an exit's session, and on each pass every session's replies injected into the game's
// flows, its sample for the upkeep and its path request; the sweep that retires a session that
// ended, stopped or stayed lost for 15 s (its exit backs off); and the retirements, each a task
// owned here and awaited before the worker ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task_set.hpp"
#include "udp_exit_book.hpp"
#include "udp_path_requests.hpp"
#include "udp_worker_upkeep.hpp"
#include "v1_client_service/udp_breaker.hpp"
#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {

struct SessionRecord {
  UdpExitSession session;
  std::shared_ptr<UdpExitSender> sender;
  std::uint16_t number = 0;
  std::string name;
  std::string ingress;
  std::optional<UdpInstant> lost_since;
  std::uint64_t last_path_seq = 0;
  std::shared_ptr<UdpSessionGroup> group;
};

// What the sessions share with the rest of the worker; every part outlives them.
struct UdpSessionsParts {
  const UdpWorkerInputs& in;
  UdpExitBook& exits;
  UdpPathRequests& paths;
  UdpWorkerUpkeep& upkeep;
  UdpBreaker& breaker;
};

class UdpRelaySessions {
 public:
  UdpRelaySessions(UdpSessionsParts parts, const boost::asio::any_io_executor& executor,
                   std::shared_ptr<base::Waker> waker)
      : in_(parts.in),
        exits_(parts.exits),
        paths_(parts.paths),
        upkeep_(parts.upkeep),
        breaker_(parts.breaker),
        retirements_(executor, std::move(waker)) {}

  bool contains(const UdpExitTag& exit) const { return sessions_.contains(exit); }
  SessionRecord* find(const UdpExitTag& exit);
  // The send side of the exit's session, none without one.
  std::shared_ptr<UdpExitSender> sender_of(const UdpExitTag& exit) const;
  // The exit's new session, in place of any it had.
  SessionRecord& open(const UdpExitTag& exit, ProvisionedUdpExit provisioned, std::string name);

  // The datagram handed to the exit's session; `parked` ones only post what the association
  // and the send post.
  void hand_over(const UdpExitTag& exit, SessionRecord& session, const UdpCapture& capture,
                 std::vector<std::uint8_t> payload, bool parked);
  // Each session's sample (when the upkeep is due), its path request and its replies; the
  // replies taken, for the pass's activity.
  boost::asio::awaitable<std::size_t> pass();
  void sweep(UdpInstant now);
  void retire(UdpExitSession& session);
  void collect_retirements() {
    while (retirements_.take_finished()) {
    }
  }
  std::function<const v1_data_plane::RelaySessionHandle*(const UdpExitTag&)> session_of();
  // Every session retired and every retirement awaited.
  boost::asio::awaitable<void> finish();

 private:
  boost::asio::awaitable<std::size_t> relay_replies(const UdpExitTag& exit, SessionRecord& session,
                                                    const api_types::V1MultipathStatus& status);
  void drop(const UdpCapture& capture, std::string_view label);

  const UdpWorkerInputs& in_;
  UdpExitBook& exits_;
  UdpPathRequests& paths_;
  UdpWorkerUpkeep& upkeep_;
  UdpBreaker& breaker_;
  std::map<UdpExitTag, SessionRecord> sessions_;
  base::TaskSet<bool> retirements_;
};

}  // namespace quorvan::v1_client_service
