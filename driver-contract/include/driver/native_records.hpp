#pragma once

// The fixed-layout little-endian records of every device request and reply. Each request record
// has an encoder (what the service sends) and a decoder applying the shape checks the driver runs
// before acting; each reply record an encoder (what the driver writes) and a decoder applying the
// layout checks the service runs on what comes back. Refusals carry a short text naming the field.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::driver {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Id16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 16>;

// An IPv4 address fills the first 4 bytes in network order; the rest are zero.
bool is_loopback_address(std::uint32_t family, const Address& address);
bool is_public_address(std::uint32_t family, const Address& address);

// The 8-byte header: tag, version, length.
struct RecordHeader {
  std::array<char, 4> tag{};
  std::uint16_t version = 0;
  std::uint16_t length = 0;
};
// The header of any record of at least 8 bytes.
std::optional<RecordHeader> read_header(ByteView bytes);

// G2N_TUPLE, 44 bytes: one connection's addresses and ports, as the records below carry it.
struct NativeTuple {
  Address local{};
  Address remote{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t family = 0;
  std::uint32_t compartment = 0;
};
inline constexpr std::size_t kTupleBytes = 44;
Bytes encode(const NativeTuple& tuple);
base::Result<NativeTuple> decode_tuple(ByteView bytes);

// ---- Requests -------------------------------------------------------------------------------

// EPH1 (0x840), 32 bytes; its request id is always 0.
// The handshake: the service's first request on an opened device, a fresh nonce the driver echoes.
struct Eph1 {
  Id16 nonce{};
};
inline constexpr std::size_t kEph1Bytes = 32;
Bytes encode(const Eph1& record);
base::Result<Eph1> decode_eph1(ByteView bytes);

// ESB1 (0x843), 32 + app + sd bytes.
// The service binding: the service enrols as the driver's one owner, naming its program and access.
struct Esb1 {
  std::uint64_t request_id = 0;
  std::uint32_t family = 0;
  Bytes app;  // UTF-16 application id ending in a zero character
  Bytes sd;   // self-relative security descriptor
};
Bytes encode(const Esb1& record);
base::Result<Esb1> decode_esb1(ByteView bytes);

// ELS1 (0x844), 80 bytes.
// The listener lease: the service's listening socket, where the driver redirects a scope's
// connects.
struct Els1 {
  std::uint64_t request_id = 0;
  std::uint64_t endpoint = 0;
  Id16 nonce{};
  Address local{};
  std::uint16_t local_port = 0;
  std::uint8_t family = 0;
  std::uint32_t compartment = 0;
  std::uint64_t scope = 0;
};
inline constexpr std::size_t kEls1Bytes = 80;
Bytes encode(const Els1& record);
base::Result<Els1> decode_els1(ByteView bytes);

// EPW1, a scope's policy, 336 bytes (inside EPP1 and EPT1).
// Which game's connections a scope routes, to which relay target and through which listener.
struct Epw1 {
  Id16 driver{};
  Id16 service{};
  Bytes32 app{};
  Bytes32 descriptor{};
  Id16 account{};
  Id16 account_session{};
  std::uint64_t scope = 0;
  std::uint64_t policy = 0;
  std::uint64_t policy_value_2 = 0;
  std::uint64_t listener = 0;
  std::uint64_t policy_value_4 = 0;
  std::uint64_t policy_value_5 = 0;
  std::uint64_t session_value = 0;
  Id16 target_key{};
  Address target_address{};
  Bytes32 target_binding{};
  Id16 listener_nonce{};
  std::uint64_t listener_endpoint = 0;
  Address listening_local{};
  std::uint16_t listening_local_port = 0;
  std::uint8_t listening_family = 0;
  std::uint32_t listening_compartment = 0;
  Address ingress_address{};
  std::uint16_t ingress_port = 0;
};
inline constexpr std::size_t kEpw1Bytes = 336;
Bytes encode(const Epw1& record);
// The request check: header, reserved bytes, non-zero scope.
base::Result<Epw1> decode_epw1(ByteView bytes);

// EPP1 (0x845), 368 + app + sd bytes.
// The scope publish: the service opens a scope with its policy and the game program it covers.
struct Epp1 {
  std::uint64_t request_id = 0;
  Epw1 policy;
  std::uint32_t grant_ms = 0;
  Bytes app;
  Bytes sd;
};
Bytes encode(const Epp1& record);
base::Result<Epp1> decode_epp1(ByteView bytes);

// EGR1 (0x846), 48 bytes.
// The grant refresh: extends a live scope's grant, after which the driver would fence the scope.
struct Egr1 {
  std::uint64_t request_id = 0;
  std::uint64_t scope = 0;
  std::uint64_t previous = 0;
  std::uint32_t grant_ms = 0;
};
inline constexpr std::size_t kEgr1Bytes = 48;
Bytes encode(const Egr1& record);
base::Result<Egr1> decode_egr1(ByteView bytes);

// ERV1 (0x847) and EGS1 (0x84B), 24 bytes each.
// The scope revoke (close a scope and drain it) and the scope status (how a scope stands).
enum class ScopeRecordKind { revoke, status };
struct ScopeRecord {
  ScopeRecordKind kind = ScopeRecordKind::revoke;
  std::uint64_t request_id = 0;
  std::uint64_t scope = 0;
};
inline constexpr std::size_t kScopeRecordBytes = 24;
Bytes encode(const ScopeRecord& record);
base::Result<ScopeRecord> decode_scope_record(ScopeRecordKind kind, ByteView bytes);

// ERN1 (0x848), EQL1 (0x842) and EGF1 (0x84C), 48 bytes each.
// On one redirected connection's lease (its receipt): renew it, query it, or refresh its binding.
enum class LeaseRecordKind { renewal, query, refresh };
struct LeaseRecord {
  LeaseRecordKind kind = LeaseRecordKind::renewal;
  std::uint64_t request_id = 0;
  std::uint64_t receipt = 0;
  std::uint64_t renewal = 0;
  std::uint64_t proxy_endpoint = 0;
  std::uint64_t peer_endpoint = 0;
};
inline constexpr std::size_t kLeaseRecordBytes = 48;
Bytes encode(const LeaseRecord& record);
base::Result<LeaseRecord> decode_lease_record(LeaseRecordKind kind, ByteView bytes);

// ERQ1 (0x841), 416 bytes.
// The redemption: the service trades a redirected connect's candidate for its endpoint binding.
struct Erq1 {
  std::uint64_t request_id = 0;
  std::array<std::uint8_t, 256> candidate{};  // the EPC1 record, unchanged
  std::uint64_t proxy_endpoint = 0;
  std::uint64_t peer_endpoint = 0;
  Id16 redemption_value_a{};
  Id16 redemption_value_b{};
  Id16 redemption_value_c{};
  Address ingress_remote{};
  std::uint16_t ingress_remote_port = 0;
  std::uint8_t family = 0;
  Address proxy_local{};
  std::uint16_t proxy_local_port = 0;
  Address proxy_remote{};
  std::uint16_t proxy_remote_port = 0;
};
inline constexpr std::size_t kErq1Bytes = 416;
Bytes encode(const Erq1& record);
base::Result<Erq1> decode_erq1(ByteView bytes);

// EBQ1 (0x84D), PBQ1 (0x852) and KBQ1 (0x853), 32 bytes each.
// A challenge the driver answers fresh: its boot and clock, its readiness proof, its boot identity.
enum class ChallengeKind { binding_epoch, binding_proof, boot };
struct ChallengeRecord {
  ChallengeKind kind = ChallengeKind::binding_epoch;
  std::uint64_t request_id = 0;
  Id16 challenge{};
};
inline constexpr std::size_t kChallengeBytes = 32;
Bytes encode(const ChallengeRecord& record);
base::Result<ChallengeRecord> decode_challenge(ChallengeKind kind, ByteView bytes);

// EPT1 (0x84E), 360 + 88 × count bytes.
// The scope targets: the relay addresses (1 to 16) a scope's connections may be redirected to.
struct NativeTarget {
  Id16 key{};
  Address address{};
  Bytes32 binding{};
  Address ingress_address{};
  std::uint16_t ingress_port = 0;
  std::uint8_t family = 0;
  std::uint32_t compartment = 0;
  friend bool operator==(const NativeTarget&, const NativeTarget&) = default;
};
struct Ept1 {
  std::uint64_t request_id = 0;
  Epw1 policy;
  std::vector<NativeTarget> targets;  // 1 to 16
};
inline constexpr std::size_t kTargetBytes = 88;
inline constexpr std::size_t kMostTargets = 16;
Bytes encode(const Ept1& record);
base::Result<Ept1> decode_ept1(ByteView bytes);

// EQT2 (0x851), 64 bytes.
// The diagnostics query: the driver's events after a sequence number, or a snapshot of its drains.
struct Eqt2 {
  std::uint64_t request_id = 0;
  Id16 session{};
  std::uint64_t after = 0;
  std::uint32_t limit = 0;
  std::uint32_t mode = 0;  // 0 events, 1 drain snapshot
};
inline constexpr std::size_t kEqt2Bytes = 64;
Bytes encode(const Eqt2& record);
base::Result<Eqt2> decode_eqt2(ByteView bytes);

// The recovery records of 0x84F: EFS1/EFS2 (status, 32 bytes), EFQ1 (fence, 176) and EFQ2
// (fence with boot identity, 192). The recovery tool asks how the driver's recovery stands, or
// fences the installation's scopes off so that no old work outlives the recovery.
struct RecoveryRecord {
  std::uint16_t version = 2;
  bool fence = false;
  std::uint64_t request_id = 0;
  Id16 nonce{};
  // Fence fields.
  Id16 driver_instance{};
  Id16 recovery_session{};
  Id16 installation{};
  Id16 binding_identity{};
  Bytes32 binding_digest{};
  std::uint64_t ceiling = 0;
  std::uint64_t floor = 0;
  std::uint32_t boot_id = 0;
  Id16 boot_identity{};  // version 2 only
};
Bytes encode(const RecoveryRecord& record);
base::Result<RecoveryRecord> decode_recovery(ByteView bytes);

// The admission records (GAI1 and the answers to its read actions) are in admission_records.hpp.

// ---- Replies --------------------------------------------------------------------------------

// Capability record (0xA01), 72 bytes, with its own header.
// What the loaded driver is and allows: its identity, its feature bits and its table limits.
struct CapabilityRecord {
  std::uint32_t format = 0x02000000;
  std::uint64_t capabilities = 0;
  Id16 driver{};
  std::uint32_t max_executables = 0;
  std::uint32_t max_sessions = 0;
  std::uint32_t max_endpoints = 0;
  std::uint32_t retired = 0;
  // Zero when the driver writes them; the reader keeps whatever came back.
  std::array<std::uint8_t, 16> reserved_a{};
  std::array<std::uint8_t, 8> reserved_b{};
};
inline constexpr std::size_t kCapabilityBytes = 72;
inline constexpr std::uint64_t kCapabilityRetiredSupport = 0x40000;
Bytes encode(const CapabilityRecord& record);
base::Result<CapabilityRecord> decode_capability(ByteView bytes);
// The service's acceptance: 72 bytes, kind 5, length 72 (the reserved bytes kept as received),
// retired 0 or the retired-support bit,
// driver non-zero and as expected, the three limits within 1..1024, 1..64 and 1..4096.
base::Result<CapabilityRecord> check_capability(ByteView bytes, const Id16& expected_driver);

// EPN1 (reply to EPH1), 96 bytes; bytes 8..15 carry capability bits.
// The handshake's answer: the driver's and the service's identities, the lease and receipt limits.
struct Epn1 {
  std::uint64_t capabilities = 0;
  Id16 driver{};
  Id16 service{};
  Id16 nonce{};
  std::uint32_t max_lease_ms = 0;
  std::uint32_t candidate_ms = 0;
  std::uint32_t receipts = 0;
};
inline constexpr std::size_t kEpn1Bytes = 96;
Bytes encode(const Epn1& record);
base::Result<Epn1> decode_epn1(ByteView bytes);

// EAK1, 96 bytes.
// The acknowledgement of a binding, listener or scope request: its status, subject and grant.
struct Eak1 {
  std::uint64_t request_id = 0;
  std::uint32_t status = 0;
  std::uint32_t operation = 0;
  std::uint64_t subject = 0;
  std::uint64_t object = 0;
  std::uint64_t sequence = 0;
  std::uint32_t granted_ms = 0;
  Id16 driver{};
  Id16 service{};
};
inline constexpr std::size_t kEak1Bytes = 96;
Bytes encode(const Eak1& record);
base::Result<Eak1> decode_eak1(ByteView bytes);

// ERA1 (reply to ERQ1, EQL1, EGF1, ERN1), 512 bytes.
// A connection's lease as the driver holds it: its receipt, time left and endpoint binding.
struct Era1 {
  std::uint64_t request_id = 0;
  std::uint64_t receipt = 0;
  std::uint64_t renewal = 0;
  std::uint32_t remaining_ms = 0;
  std::uint64_t proxy_endpoint = 0;
  std::uint64_t peer_endpoint = 0;
  std::array<std::uint8_t, 448> endpoint{};  // the EPB1 record
};
inline constexpr std::size_t kEra1Bytes = 512;
Bytes encode(const Era1& record);
base::Result<Era1> decode_era1(ByteView bytes);

// EBR1 (reply to EBQ1), 96 bytes.
// The driver's boot number and clock, under the challenge it was asked.
struct Ebr1 {
  std::uint64_t request_id = 0;
  std::uint32_t boot_id = 0;
  Id16 driver{};
  Id16 service{};
  std::uint64_t now_ms = 0;
  Id16 challenge{};
};
inline constexpr std::size_t kEbr1Bytes = 96;
Bytes encode(const Ebr1& record);
base::Result<Ebr1> decode_ebr1(ByteView bytes);

// PBR1 (reply to PBQ1), 128 bytes.
// The readiness proof: whether the driver is ready, and how many of its work slots are busy.
struct Pbr1 {
  std::uint64_t request_id = 0;
  std::uint64_t ready = 0;
  Id16 driver{};
  Id16 service{};
  Id16 challenge{};
  std::uint32_t family = 0;
  std::uint32_t busy = 0;
  std::uint64_t now_ms = 0;
  std::uint32_t capacity = 64;  // work slots, 1 to 64; `busy` never above it
};
inline constexpr std::size_t kPbr1Bytes = 128;
Bytes encode(const Pbr1& record);
base::Result<Pbr1> decode_pbr1(ByteView bytes);
// A 128-byte reply read through the record's layout without judging its values, for a reader
// that orders the checks itself: whether the header, the reserved bytes and the marker hold, and
// the members as they stand. None for any other length.
struct Pbr1Layout {
  bool header = false;
  bool reserved_clear = false;
  bool marker = false;
  Pbr1 record;
};
std::optional<Pbr1Layout> read_pbr1_layout(ByteView bytes);

// EKB1 (reply to KBQ1), 128 bytes.
// The boot identity: the witness that tells this boot of the machine from any other.
struct Ekb1 {
  std::uint64_t request_id = 0;
  Id16 boot_identity{};
  Id16 driver{};
  Id16 service{};
  Id16 challenge{};
  std::uint64_t sequence = 0;
  std::uint64_t now_ms = 0;
};
inline constexpr std::size_t kEkb1Bytes = 128;
Bytes encode(const Ekb1& record);
base::Result<Ekb1> decode_ekb1(ByteView bytes);

// One diagnostic event, every field of the 288-byte entry in its order: the driver's producers
// fill it (the ring gives the sequence) and the service reads it back. Words no producer fills
// yet stay zero.
struct DiagnosticEvent {
  std::uint64_t sequence = 0;
  std::uint64_t native_ms = 0;
  std::uint64_t scope = 0;
  std::uint64_t candidate = 0;  // the engine receipt a classify outcome concerns
  std::uint64_t endpoint = 0;
  std::uint64_t flow = 0;
  std::uint64_t filter = 0;
  std::uint64_t generation = 0;
  std::uint32_t metadata = 0;  // the classify metadata's present-fields mask
  std::uint32_t role = 0;      // at most 12
  std::uint32_t callout = 0;
  std::uint16_t layer = 0;
  std::uint16_t kind = 0;  // 1 to 33
  std::uint32_t status = 0;
  std::uint32_t action_before = 0;
  std::uint32_t action_after = 0;
  std::uint32_t rights_before = 0;
  std::uint32_t rights_after = 0;
  std::uint32_t detail = 0;
  std::uint32_t pending_work = 0;
  std::uint32_t callbacks = 0;
  std::uint32_t flows = 0;
  std::uint32_t streams = 0;
  std::uint64_t endpoint_sequence = 0;
  std::uint64_t flow_sequence = 0;
  std::uint64_t capture_sequence = 0;
  std::uint32_t compartment = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t subinterface_index = 0;
  std::uint32_t payload_bytes = 0;
  std::array<std::uint8_t, 16> local{};
  std::array<std::uint8_t, 16> remote{};
  std::array<std::uint8_t, 16> physical_exit{};
  std::uint64_t policy = 0;
  std::uint32_t target_index = 0;
  std::uint32_t target_flags = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t operation = 0;
  std::uint64_t work_generation = 0;
  std::uint64_t request = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t observation_flags = 0;
  std::uint32_t family = 0;
  std::array<std::uint8_t, 16> redirect_remote{};
  std::uint16_t redirect_port = 0;

  bool operator==(const DiagnosticEvent&) const = default;
};

// EQR2 (reply to EQT2): a 128-byte header followed by `count` entries of 288 bytes.
// The driver's diagnostic events (classify outcomes, fences, drains) from its ring, in order.
struct DiagnosticEntry {
  std::array<std::uint8_t, 288> bytes{};
  // The entry of `event` under `sequence` (the event's own is not used), and back: the one
  // layout both sides read.
  static DiagnosticEntry of(std::uint64_t sequence, const DiagnosticEvent& event);
  DiagnosticEvent event() const;
  std::uint64_t sequence() const;
  std::uint64_t native_ms() const;
  std::uint64_t scope() const;
  std::uint64_t endpoint() const;
  std::uint64_t generation() const;
  std::uint16_t kind() const;
  std::uint32_t status() const;
  std::uint32_t detail() const;
  std::uint32_t pending_work() const;
  std::uint32_t callbacks() const;
  std::uint32_t flows() const;
  std::uint32_t streams() const;
  std::uint32_t packet_count() const;
};
struct Eqr2 {
  std::uint64_t request_id = 0;
  Id16 driver{};
  Id16 service{};
  Id16 session{};
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t overwritten = 0;
  std::uint32_t flags = 0;
  std::uint64_t now_ms = 0;
  std::uint64_t after = 0;
  std::uint32_t snapshot = 0;
  std::uint32_t slots = 0;
  std::vector<DiagnosticEntry> entries;
};
inline constexpr std::size_t kEqr2HeaderBytes = 128;
inline constexpr std::size_t kDiagnosticEntryBytes = 288;
Bytes encode(const Eqr2& record);
base::Result<Eqr2> decode_eqr2(ByteView bytes);

// EFR2 (reply to every accepted 0x84F request), 208 bytes.
// The recovery state: whether the fence holds, and the connections still established, pending or
// retired.
struct Efr2 {
  std::uint64_t request_id = 0;
  std::uint32_t fence_state = 0;
  std::uint32_t kind = 0;
  Id16 nonce{};
  Id16 driver_instance{};
  Id16 recovery_session{};
  std::uint32_t boot_id = 0;
  std::uint32_t detail = 0;
  std::uint64_t floor = 0;
  Id16 installation{};
  Id16 binding_identity{};
  Bytes32 binding_digest{};
  std::uint64_t ceiling = 0;
  std::uint64_t now_ms = 0;
  std::uint32_t established = 0;
  std::uint32_t pending = 0;
  std::uint32_t retired = 0;
  Id16 boot_identity{};
  std::uint32_t recovery_flag = 1;  // 0 or 1
};
inline constexpr std::size_t kEfr2Bytes = 208;
Bytes encode(const Efr2& record);
base::Result<Efr2> decode_efr2(ByteView bytes);

}  // namespace quorvan::driver
