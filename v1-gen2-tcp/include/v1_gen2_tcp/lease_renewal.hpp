#pragma once

// The in-band renewal of one relayed endpoint's lease. The renewal work gets a native renewal
// from the driver and a fresh permit from the backend; the pump sends the permit to the relay as
// a renewal control frame; the relay answers with the SHA-256 of the exact 640 bytes; only once
// the answer has arrived and the frame was written in full does the renewal commit (native
// renewal committed, both lifetimes extended, the new permit current). Any mismatch, replay,
// lateness or change beyond the lease fields stops the lease, and with it the connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"
#include "v1_gen2_tcp/endpoint_lifetime.hpp"
#include "v1_gen2_tcp/native_session.hpp"
#include "v1_gen2_tcp/permit_diagnostics.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"

namespace quorvan::v1_gen2_tcp {

struct ControlMessage {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
};

// What the pump calls, in this order of slots.
class LeaseRenewalControl {
 public:
  virtual ~LeaseRenewalControl() = default;
  virtual Instant renewal_deadline() = 0;
  virtual base::Broadcast<std::uint64_t>::Receiver lease_state_handle() = 0;
  virtual base::Result<std::optional<ControlMessage>> next_control() = 0;
  virtual base::Status accept_renewal_control(std::uint8_t kind,
                                              std::span<const std::uint8_t> body) = 0;
  virtual base::Status flush_renewal(std::uint8_t kind, std::span<const std::uint8_t> body) = 0;
};

using RenewalWaiter = base::OneShot<base::Status>;

struct LeaseRenewalSetup {
  std::shared_ptr<const PermitVerifier> verifier;
  std::shared_ptr<v1_data_plane::TicketClock> clock;
  RelayPermit initial_permit;
  ReceiptBinding receipt{};
  Instant lease_deadline{};
  std::shared_ptr<EndpointLifetime> game_lifetime;
  std::shared_ptr<EndpointLifetime> relay_lifetime;
  std::optional<StopSignal> socket_guard;
  std::optional<StopSignal> native_guard;
  std::optional<NativeSessionParts> native;
};

// A native renewal ticket: the session's parts and a copy of its endpoint record.
struct NativeRenewalTicket {
  NativeSessionParts parts;
};

class LeaseRenewal final : public LeaseRenewalControl,
                           public std::enable_shared_from_this<LeaseRenewal> {
 public:
  explicit LeaseRenewal(LeaseRenewalSetup setup);
  ~LeaseRenewal() override;

  Instant renewal_deadline() override;
  base::Broadcast<std::uint64_t>::Receiver lease_state_handle() override;
  base::Result<std::optional<ControlMessage>> next_control() override;
  base::Status accept_renewal_control(std::uint8_t kind,
                                      std::span<const std::uint8_t> body) override;
  base::Status flush_renewal(std::uint8_t kind, std::span<const std::uint8_t> body) override;

  bool lease_renewal_live();
  // The renewal work's steps.
  base::Result<NativeRenewalTicket> begin_renewal();
  base::Status submit_renewal(std::span<const std::uint8_t> permit,
                              std::optional<NativeRenewal>& native, RenewalWaiter::Sender waiter);
  void stop_lease_renewal();
  RelayPermit current_permit();
  std::array<std::uint8_t, 448> current_record();
  ReceiptBinding receipt() const { return setup_.receipt; }
  // The current permit and the retained receipt, read under the state's lock.
  std::pair<EndpointPermitDiagnostics, EndpointReceiptDiagnostics> permit_diagnostics_snapshot();

 private:
  struct Pending {
    PermitBytes control{};
    RenewalWaiter::Sender waiter;
    NativeRenewal native;
    bool handed_out = false;
    bool flushed = false;
    bool acknowledged = false;
  };

  bool live_locked(Instant at) const;
  base::Status commit_locked();
  base::Status apply_locked(const PermitBytes& control, NativeRenewal& native);
  base::Result<Instant> prepare_locked(const RelayPermit& next);
  void stop_locked();

  std::mutex mutex_;
  LeaseRenewalSetup setup_;
  RelayPermit current_;
  base::Broadcast<std::uint64_t>::Sender change_{0};
  std::optional<Pending> pending_;
  bool stopped_ = false;
  bool in_progress_ = false;
};

// The 32-byte answer to a renewal control.
Digest renewal_ack_digest(std::span<const std::uint8_t> control);

}  // namespace quorvan::v1_gen2_tcp
