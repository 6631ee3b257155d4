#pragma once

// The few game servers a scope's UDP worker heard from most recently through a relay: each with
// the relayed path's quality when it was last heard and a direct round-trip time measured now and
// then by one ICMP echo in the background. The worker owns the table (no lock); once a second it
// publishes a summary that carries no address.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/status/multipath_status.hpp"
#include "base/blocking_spawner.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/udp_capture.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kUdpRemotesKept = 4;
inline constexpr std::uint32_t kUdpRemoteIdModulus = 2'147'483'647;
inline constexpr std::chrono::seconds kUdpRemoteActive{10};
inline constexpr std::chrono::seconds kUdpRemotePingSpacing{10};
inline constexpr std::chrono::seconds kUdpRemoteRepingAfter{240};
inline constexpr std::chrono::milliseconds kUdpRemotePingLimit{600};
// The quality word of a path without usable measurements.
inline constexpr std::uint64_t kNoUdpPathQuality = 2;

// A primary path's figures: round trip and jitter in whole milliseconds, loss in tenths of a
// percent.
using UdpPathQuality = api_types::V1Gen2RelayMetrics;

// The figures of a path of role "primary" whose round trip is within 0..65535 ms and whose loss
// is within 0..100 percent, whatever its health; none otherwise.
std::optional<UdpPathQuality> primary_path_quality(const api_types::V1PathStatus& path);

// Bit 0 jitter present, bits 16-31 jitter, 32-47 round trip, 48-63 loss; 2 without figures.
std::uint64_t udp_path_quality_word(const std::optional<UdpPathQuality>& quality);
// The figures a word packs; none for a word without figures (bits 48-63 above 1000 included).
std::optional<UdpPathQuality> udp_path_quality_of_word(std::uint64_t word);

using UdpRemoteHops = std::shared_ptr<const std::vector<std::string>>;

struct UdpRemote {
  UdpInstant last_seen{};
  api_types::SocketAddress remote;
  UdpRemoteHops hops;
  std::uint64_t path_quality = kNoUdpPathQuality;
  std::optional<UdpInstant> last_ping;
  std::optional<std::uint16_t> ping_ms;
  std::uint32_t id = 0;  // odd for IPv4, even for IPv6
};

struct UdpRemoteSummary {
  std::vector<std::string> hops;
  std::uint64_t path_quality = kNoUdpPathQuality;
  std::optional<std::uint16_t> ping_ms;
  std::uint32_t id = 0;
  friend bool operator==(const UdpRemoteSummary&, const UdpRemoteSummary&) = default;
};

// One echo to an IPv4 address within the limit: the elapsed milliseconds, none without a reply.
using UdpRemoteEcho = std::function<std::optional<std::uint32_t>(std::array<std::uint8_t, 4>,
                                                                 std::chrono::milliseconds)>;

class UdpRemoteTable {
 public:
  // `echo` defaults to the platform's ICMP echo.
  explicit UdpRemoteTable(base::BlockingSpawner spawn, UdpRemoteEcho echo = {});

  const std::vector<UdpRemote>& entries() const { return entries_; }
  bool ping_running() const { return running_ != nullptr; }

  // A reply from `remote` injected into the game.
  void note(const api_types::SocketAddress& remote, UdpRemoteHops hops, UdpInstant now,
            std::uint64_t path_quality);
  // The one-second tick: collects a finished ping and may start the next one.
  void poll_pings(UdpInstant now);
  // Drops the entries not heard from for more than 10 s; the rest, most recent first.
  std::vector<UdpRemoteSummary> summarize(UdpInstant now);

 private:
  // The echo's answer is handed from its blocking job to the tick once, through `rtt_ms`.
  struct PingRun {
    std::uint32_t id = 0;
    std::promise<std::optional<std::uint32_t>> answer;
    std::future<std::optional<std::uint32_t>> rtt_ms = answer.get_future();
  };

  base::BlockingSpawner spawn_;
  UdpRemoteEcho echo_;
  std::vector<UdpRemote> entries_;
  std::uint32_t counter_ = 0;
  std::optional<UdpInstant> last_ping_start_;
  std::shared_ptr<PingRun> running_;
};

// The scope's UDP status: the relay metrics of its best healthy primary path with the wall-clock
// time they were measured, and the recent remotes with the instant they were published (its
// published route entries).
struct ScopeUdpStatus {
  std::optional<UdpPathQuality> quality;
  std::optional<std::chrono::system_clock::time_point> measured;  // set with a quality only
  std::vector<UdpRemoteSummary> remotes;
  std::optional<ScopeInstant> remotes_at;
};

// The scope's UDP worker publishes its status through these two, and no one else does: each
// builds on what it published before.
// The cycle's relay metrics (or none) measured at `now`, kept for the scope's status.
void record_scope_udp_quality(Gen2Scope& scope, std::optional<UdpPathQuality> quality,
                              std::chrono::system_clock::time_point now);
// The remotes' summary, published at `now`.
void publish_scope_udp_remotes(Gen2Scope& scope, std::vector<UdpRemoteSummary> remotes,
                               ScopeInstant now = std::chrono::steady_clock::now());
ScopeUdpStatus read_scope_udp_status(Gen2Scope& scope);

}  // namespace quorvan::v1_client_service
