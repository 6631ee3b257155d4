#pragma once

// The UDP module's records of the read (0x849), inject (0x84A) and select (0x850) functions:
// the 32-byte read request "EUR1", the 32-byte answer "EUA1", and the datagram header shared by
// read answers ("EUD"), select requests ("EUS"), select answers ("EUT") and inject requests
// ("EUI"). The digit of a magic is the variant: 1 IPv4, 2 IPv6, 3 an IPv4 datagram of a
// dual-stack socket. The driver and the route service both read and write these bytes through
// this one layout.
//
// Bytes 160..191 of the header are the scope policy's 32-byte application digest.

#include <array>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

inline constexpr std::size_t kUdpReadBytes = 32;
inline constexpr std::size_t kUdpAnswerBytes = 32;
inline constexpr std::size_t kUdpHeaderV4 = 256;
inline constexpr std::size_t kUdpHeaderV6 = 288;
inline constexpr std::size_t kUdpMostPayload = 65507;
inline constexpr std::size_t kUdpMostRecord = kUdpHeaderV6 + kUdpMostPayload;  // 65,795
inline constexpr std::size_t kUdpSelectionBytes = 16;
inline constexpr std::uint32_t kUdpMostRemainingMs = 10000;
inline constexpr std::uint32_t kUdpTargets = 16;

// Answer codes of "EUA1".
inline constexpr std::uint32_t kUdpAnswerOk = 0;
inline constexpr std::uint32_t kUdpNoReturnBinding = 0x1001;
inline constexpr std::uint32_t kUdpNoReplySlot = 0x1002;

// Target flags of a header.
inline constexpr std::uint32_t kUdpNoTargets = 0;
inline constexpr std::uint32_t kUdpTargetsUnbound = 1;
inline constexpr std::uint32_t kUdpTargetBound = 3;

// Where each field of the datagram header sits.
namespace udp_at {
inline constexpr std::size_t kMagic = 0, kVariant = 4, kHeaderLength = 6, kTotalLength = 8;
inline constexpr std::size_t kRecordId = 16, kDriver = 24, kService = 40, kScope = 56;
inline constexpr std::size_t kPolicy = 64, kPolicyValues = 72, kEndpoint = 112;
inline constexpr std::size_t kEndpointSequence = 120, kFlow = 128, kFlowContext = 136;
inline constexpr std::size_t kCaptureSequence = 144, kFlowContextCopy = 152;
inline constexpr std::size_t kApplication = 160, kRemaining = 192, kExit = 200;
inline constexpr std::size_t kTargetFlags = 216, kTargetIndex = 220, kCompartment = 224;
inline constexpr std::size_t kInterface = 228, kSubinterface = 232, kFamily = 236;
inline constexpr std::size_t kSocketFamily = 237, kMapped = 238, kLocalPort = 240;
inline constexpr std::size_t kRemotePort = 242, kLocal4 = 244, kRemote4 = 248;
inline constexpr std::size_t kPayloadLength = 252, kLocal6 = 256, kRemote6 = 272;
}  // namespace udp_at

enum class UdpKind : std::uint8_t { read_answer = 0, inject = 1, select = 2, select_answer = 3 };

// The magic of a record kind for a datagram family and its socket's family.
std::array<char, 4> udp_magic(std::uint8_t family, std::uint8_t socket_family, UdpKind kind);
// 3 for an IPv4 datagram of an IPv6 socket, 2 for IPv6, else 1.
std::uint16_t udp_variant(std::uint8_t family, std::uint8_t socket_family);
std::size_t udp_header_length(std::uint16_t variant);

struct UdpRead {
  std::uint64_t request_id = 0;
  std::uint64_t scope = 0;
};
Bytes encode(const UdpRead& read);
base::Result<UdpRead> parse_udp_read(ByteView bytes);

// "EUA1" with its answer code.
Bytes udp_answer(std::uint64_t request_id, std::uint32_t code);
struct UdpAnswer {
  std::uint64_t request_id = 0;
  std::uint32_t code = 0;
};
base::Result<UdpAnswer> parse_udp_answer(ByteView bytes);

// The datagram header. IPv4 addresses fill the first 4 bytes of `local` and `remote`.
struct UdpHeader {
  std::uint64_t record_id = 0;
  Id16 driver{};
  Id16 service{};
  std::uint64_t scope = 0;
  std::uint64_t policy = 0;
  // The native policy's values after scope and policy, in header order: the first, third,
  // fourth, fifth and then the second of them.
  std::array<std::uint64_t, 5> policy_values{};
  std::uint64_t endpoint = 0;
  std::uint64_t endpoint_sequence = 0;
  std::uint64_t flow = 0;
  std::uint64_t flow_context = 0;
  std::uint64_t capture_sequence = 0;
  std::uint64_t flow_context_copy = 0;
  Bytes32 application{};
  std::uint32_t remaining_ms = 0;
  Id16 physical_exit{};
  std::uint32_t target_flags = 0;
  std::uint32_t target_index = 0;
  std::uint32_t compartment = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t subinterface_index = 0;
  std::uint8_t family = 0;
  std::uint8_t socket_family = 0;  // 6 for an IPv4 datagram of a dual-stack socket, else 0
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  Address local{};
  Address remote{};
  // Dual-stack sockets only: whether the socket's local address is known (written mapped) or
  // left all zero; true for the other variants.
  bool socket_local = true;
  std::uint32_t payload_length = 0;

  bool operator==(const UdpHeader&) const = default;
};

struct UdpRecord {
  UdpHeader header;
  Bytes payload;
};

// The header's fields as they stand, read without judging them, for a reader that orders its
// own checks; `bytes` holds at least the header of `variant`.
UdpHeader read_udp_header(ByteView bytes, std::uint16_t variant);

// A read answer (inject false) or an inject request (inject true), header and payload.
base::Result<UdpRecord> parse_udp_record(ByteView bytes, bool inject);
// Writes a read answer or an inject request and reads it back with `parse_udp_record`; the
// header's payload length is taken from the payload.
base::Result<Bytes> pack_udp_record(const UdpHeader& header, ByteView payload, bool inject,
                                    std::size_t capacity = kUdpMostRecord);

// A select request: a header without payload and the chosen target. The header comes back as
// its read answer would carry it.
struct UdpSelection {
  UdpHeader header;
  std::uint32_t target_index = 0;
};
base::Result<UdpSelection> parse_udp_select(ByteView bytes);
// The service's select request for a captured header.
base::Result<Bytes> pack_udp_select(const UdpHeader& header, std::uint32_t target_index);
// The driver's select answer: the header as "EUT" with no payload.
base::Result<Bytes> pack_udp_select_answer(const UdpHeader& header);

// What a header is compared with: the scope's current native policy.
struct UdpScopePolicy {
  std::uint8_t family = 0;  // the listening family
  std::uint64_t scope = 0;
  std::uint64_t policy = 0;
  std::array<std::uint64_t, 5> values{};  // in header order
  Id16 driver{};
  Id16 service{};
  Bytes32 application{};
  Id16 default_exit{};
  std::vector<Id16> target_exits;  // the route targets' exit values, in index order
};
bool udp_policy_match(const UdpHeader& header, const UdpScopePolicy& policy);
// Equal in every field but the record id and the payload length.
bool udp_unchanged(const UdpHeader& stored, const UdpHeader& header);
// As above, also ignoring the target fields, the exit and the remaining time.
bool udp_selection_unchanged(const UdpHeader& stored, const UdpHeader& header);

}  // namespace quorvan::driver
