#pragma once

// A scope UDP worker's destination probes: for a captured datagram the driver will not relay,
// whether a background probe of its destination starts (a time budget taken from the capture's
// bound, the account's admission, at most four at once and one per destination address), and
// the one capture the worker may hold while its probe runs. The worker owns the state (no lock);
// the probe tasks report through their task set. Include only in the worker's sources and tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/net_address.hpp"
#include "base/task_set.hpp"
#include "v1_client_service/destination_probe_pass.hpp"
#include "v1_client_service/udp_capture.hpp"
#include "v1_client_service/udp_exit_plan.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kDestinationProbesRunning = 4;
inline constexpr std::chrono::milliseconds kProbeBoundMargin{100};
inline constexpr std::chrono::milliseconds kProbeLongest{900};
inline constexpr std::chrono::milliseconds kProbeShortest{350};
inline constexpr std::chrono::milliseconds kProbeHoldMargin{35};

// What an admission hands the probe it admits: the exits to measure the destination through,
// exit name to the exit's address.
struct UdpProbeReservation {
  std::map<std::string, api_types::IpAddress> exits;
};

// What a started probe carries into its task.
struct UdpProbeTask {
  std::string game_slug;
  api_types::SocketAddress remote;
  std::shared_ptr<const UdpProbeReservation> reservation;  // kept while the probe lives
  UdpInstant deadline{};
};

// The admission of a probe of `destination` (family and address, no port): its reservation, or
// null when it refuses (closed, cooling down, too many cooling down, IPv6).
using UdpProbeAdmission =
    std::function<std::shared_ptr<const UdpProbeReservation>(const api_types::IpAddress&)>;
// The probe's body: grants for the destination and its measurement through candidate exits.
using UdpProbeRunner = std::function<boost::asio::awaitable<bool>(UdpProbeTask)>;

class UdpDestinationProbes {
 public:
  UdpDestinationProbes(const boost::asio::any_io_executor& executor,
                       std::shared_ptr<base::Waker> waker)
      : tasks_(executor, std::move(waker)) {}

  // The capture given back (nothing started, or started without holding it), or none when the
  // capture is now held here.
  std::optional<UdpCapture> start_destination_probe(UdpCapture capture,
                                                    const UdpProbeAdmission& admit,
                                                    const UdpProbeRunner& run,
                                                    std::string_view game_slug, bool hold,
                                                    UdpInstant now);

  // Takes the finished probes; the held capture once its probe ended or its hold deadline
  // passed.
  std::optional<UdpCapture> collect_destination_probes(UdpInstant now);

  std::size_t running() const { return tasks_.size(); }
  bool holding() const { return held_.has_value(); }
  // Asks every running probe to end; the owner keeps collecting until none runs.
  void cancel_all() { tasks_.cancel_all(); }

 private:
  struct Held {
    UdpCapture capture;
    UdpInstant until{};
    api_types::IpAddress destination;
  };

  base::TaskSet<bool> tasks_;
  std::map<std::uint64_t, api_types::IpAddress> destinations_;
  std::optional<Held> held_;
};

// The admission of a game router's link: its route selection admits a destination it has no
// live sample of while it holds fewer than 128, the router runs and the plan has at least two
// exits with UDP routes; the reservation names those exits at their ingress addresses.
UdpProbeAdmission link_probe_admission(std::shared_ptr<GameRouterLink> link);

// The probe's body over a router's link: one destination probe pass over the reserved exits
// (the grants asked through `exchange`), ended by the probe's deadline; what it measured becomes
// the destination's sample in the link's route selection, which the destination's exit choice
// then weighs. True when anything was measured.
UdpProbeRunner link_probe_runner(std::shared_ptr<GameRouterLink> link,
                                 DestinationProbeExchange exchange);

}  // namespace quorvan::v1_client_service
