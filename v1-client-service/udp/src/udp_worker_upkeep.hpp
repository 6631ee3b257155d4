#pragma once

// The capture worker's once-a-second upkeep: a pass that falls due samples every open session's
// primary paths for the cycle's best relay quality; at the pass's end the scope's quality is
// recorded, the direct pings of the recent reply remotes move on and the remotes' summary is
// published. Between two upkeeps the injected replies are noted against their remotes.

#include <optional>

#include "api_types/status/multipath_status.hpp"
#include "v1_client_service/udp_remote_table.hpp"

namespace quorvan::v1_client_service {

class UdpWorkerUpkeep {
 public:
  UdpWorkerUpkeep(base::BlockingSpawner blocking, UdpRemoteEcho echo)
      : remotes_(std::move(blocking), std::move(echo)) {}

  // The first upkeep falls due at once.
  void start(UdpInstant now) { next_ = now; }
  // Starts a pass: whether it samples the sessions.
  bool begin_pass(UdpInstant now) {
    due_ = now >= next_;
    best_.reset();
    return due_;
  }
  bool due() const { return due_; }
  // The first healthy primary path with figures counts for its session; the smallest round trip
  // of the cycle wins, the first one found on a tie.
  void note_session(const api_types::V1MultipathStatus& status);
  // A reply from `remote` was injected into the game.
  void note_reply(const api_types::SocketAddress& remote, UdpRemoteHops hops, UdpInstant now,
                  std::uint64_t path_quality) {
    remotes_.note(remote, std::move(hops), now, path_quality);
  }
  // The pass's end: the upkeep itself when the pass was due.
  void end_pass(Gen2Scope& scope, UdpInstant now);

 private:
  UdpRemoteTable remotes_;
  UdpInstant next_{};
  bool due_ = false;
  std::optional<UdpPathQuality> best_;
};

}  // namespace quorvan::v1_client_service
