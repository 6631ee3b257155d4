#pragma once

// The endpoint engine: the bookkeeping behind the route store. It holds the published scope
// policies (grants), the receipts that follow one redirected game connection from its redirect
// to a leased relay endpoint, and the socket observations the classify callouts make, and decides
// with fixed rules whether a redirect, redemption, relay binding, renewal or lease answer is
// valid. It never calls the system and never allocates: the store runs every operation under its
// ledger lock. A check that proves tampering or inconsistency closes the receipt at once, so a
// later request for it fails too.

#include <array>
#include <cstdint>
#include <optional>

#include "driver/endpoint_records.hpp"
#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

// Results are the numbers of `result` in native_codes.hpp.
inline constexpr std::size_t G2N_GRANTS = 64;
inline constexpr std::size_t G2N_RECEIPTS = 256;
inline constexpr std::size_t G2N_OBSERVATIONS = 512;
inline constexpr std::size_t G2N_TARGETS = 16;

// G2N_TARGET: a relay ingress a scope may be redeemed to.
struct G2nTarget {
  Id16 key{};
  Address address{};
  Bytes32 binding{};
  NativeTuple tuple;  // local zero, remote the public ingress, family and compartment the policy's
};

// G2N_POLICY: a scope's EPW1 fields and what the store adds when it prepares the row.
struct G2nPolicy {
  Epw1 window;
  G2nTarget default_target;  // the window's target with its ingress tuple
  Bytes32 policy_digest{};   // SHA-256 of the canonical EPW1
  std::uint64_t owner_process = 0;
  std::uint64_t owner_file = 0;
  std::uint64_t until = 0;  // ms; 0 once revoked
  std::uint64_t grant_sequence = 0;
  std::uint64_t original_auth_filter = 0;
  std::uint64_t accept_filter = 0;
  std::uint64_t resource_filter = 0;
  std::uint64_t proxy_filter = 0;
  std::uint64_t mapped_auth_filter = 0;  // may be 0
  std::uint64_t proxy_pid = 0;
  std::uint32_t target_count = 0;
  std::array<G2nTarget, G2N_TARGETS> targets{};
};

enum class ReceiptState : std::uint32_t { free = 0, redirected = 1, bound = 2, closed = 4 };

struct G2nReceipt {
  std::array<std::uint8_t, kEpc1Bytes> candidate{};
  std::array<std::uint8_t, kEpb1Bytes> endpoint_record{};
  NativeTuple game_tuple;
  bool game_tuple_set = false;
  std::uint64_t key = 0;
  std::uint64_t game_endpoint = 0;
  std::uint64_t scope = 0;
  std::uint64_t proxy_endpoint = 0;
  std::uint64_t peer_endpoint = 0;
  std::uint64_t deadline = 0;  // the candidate's expiry (redirected) or the lease's end (bound)
  std::uint64_t renewal = 0;
  ReceiptState state = ReceiptState::free;
  bool relay_bound = false;
  NativeTuple ingress_tuple;
  NativeTuple relay_tuple;
  std::uint64_t relay_endpoint = 0;
  bool mapped = false;  // an IPv4 connection made through an IPv6 socket
};

inline constexpr std::uint32_t G2N_ACCEPTED = 1;
inline constexpr std::uint32_t G2N_RESOURCE = 2;

struct G2nObservation {
  std::uint64_t endpoint = 0;
  std::uint64_t parent = 0;  // the listener endpoint of an accepted socket
  std::uint64_t filter = 0;
  std::uint64_t sequence = 0;
  std::uint32_t kind = 0;
  bool live = false;
  NativeTuple tuple;
};

// G2N_ENGINE: one per store, zero-filled at creation.
struct EndpointEngine {
  std::array<G2nPolicy, G2N_GRANTS> grants{};
  std::uint32_t grant_count = 0;
  std::array<G2nReceipt, G2N_RECEIPTS> receipts{};
  std::array<G2nObservation, G2N_OBSERVATIONS> observations{};
  std::uint64_t receipt_count = 0;
  std::uint64_t observation_count = 0;
  bool degraded = false;
};

// ---- Address rules ---------------------------------------------------------------------------
bool g2n_public(std::uint32_t family, const Address& address);
bool g2n_unicast(std::uint32_t family, const Address& address);
bool g2n_loopback(std::uint32_t family, const Address& address);
bool g2n_loopback_any(std::uint32_t family, const Address& address);
bool g2n_tuple_equal(const NativeTuple& a, const NativeTuple& b);

// ---- Record codec ----------------------------------------------------------------------------
// g2c_policy_data: an EPW1 decoded into a policy whose default target carries the window's
// family, compartment, ingress address and port.
base::Result<G2nPolicy> g2c_policy_data(ByteView window);
// g2c_target_data: the EPT1's window with its 1 to 16 targets, which must pass the target check.
base::Result<G2nPolicy> g2c_target_data(const Ept1& request);
// g2n_policy_bytes: the policy written back as EPW1, the inverse of g2c_policy_data.
Bytes g2n_policy_bytes(const G2nPolicy& policy);
// The target rules: 0 passes, 1 too many, 7 no target equal to the default one, else 1.
std::uint32_t g2n_check_targets(const G2nPolicy& policy);
// g2n_target: the index-th target, none when the count is out of range or the index beyond it.
const G2nTarget* g2n_target(const G2nPolicy& policy, std::uint32_t index);

// ---- Engine operations -----------------------------------------------------------------------
// The grant of a scope whose end is still ahead; none while degraded.
const G2nPolicy* g2n_live_grant(const EndpointEngine& engine, std::uint64_t scope,
                                std::uint64_t now);
std::uint32_t g2n_publish(EndpointEngine& engine, const G2nPolicy& policy, std::uint64_t now);
std::uint32_t g2n_refresh_grant(EndpointEngine& engine, std::uint64_t scope,
                                std::uint64_t previous, std::uint64_t process, std::uint64_t file,
                                std::uint64_t now, std::uint64_t ceiling);
void g2n_revoke_scope(EndpointEngine& engine, std::uint64_t scope);

std::uint32_t g2n_issue_candidate(EndpointEngine& engine, std::uint64_t scope,
                                  std::uint64_t game_endpoint, const NativeTuple& tuple,
                                  const Id16& nonce, std::uint64_t now,
                                  std::array<std::uint8_t, kEpc1Bytes>& out);

struct GameLeg {
  std::uint64_t game_endpoint = 0;
  std::uint64_t filter = 0;
  NativeTuple tuple;
  Address original_destination{};
  std::uint16_t original_port = 0;
  std::uint64_t redirecting_pid = 0;
  bool redirected = false;
};
std::uint32_t g2n_record_game_leg(EndpointEngine& engine, const GameLeg& leg, std::uint64_t now);

std::uint32_t g2n_observe(EndpointEngine& engine, const G2nObservation& observation);

// The requester of a redemption, renewal or answer: its process and device file.
struct Requester {
  std::uint64_t process = 0;
  std::uint64_t file = 0;
};

std::uint32_t g2n_redeem(EndpointEngine& engine, const Erq1& request,
                         const Bytes32& candidate_digest, const Requester& requester,
                         std::uint64_t now, std::uint64_t lease_ms,
                         std::array<std::uint8_t, kEpb1Bytes>& out);
std::uint32_t g2n_bind_relay_leg(EndpointEngine& engine, std::uint64_t endpoint,
                                 std::uint64_t filter, const NativeTuple& tuple,
                                 std::uint64_t now);
std::uint32_t g2n_renew(EndpointEngine& engine, std::uint64_t key, std::uint64_t renewal,
                        const Requester& requester, std::uint64_t now, std::uint64_t step_ms,
                        std::array<std::uint8_t, kEpb1Bytes>& out);
std::uint32_t g2n_lease_answer(EndpointEngine& engine, std::uint64_t key,
                               const Requester& requester, std::uint64_t request_id,
                               std::uint64_t now, std::array<std::uint8_t, kEra1Bytes>& out);

void g2n_close_endpoint(EndpointEngine& engine, std::uint64_t endpoint);
void g2n_degrade(EndpointEngine& engine);
std::uint32_t g2n_free_receipt(EndpointEngine& engine, std::uint64_t key);
std::uint32_t g2n_free_observations(EndpointEngine& engine, std::uint64_t endpoint);

}  // namespace quorvan::driver
