#include "driver/udp_records.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/little_endian.hpp"
#include "driver/record_layout.hpp"

namespace quorvan::driver {
namespace {

using layout::In;
using layout::Out;

base::Failure<base::Error> refuse(std::string_view tag, std::string_view what) {
  return base::fail(std::string(tag) + " " + std::string(what));
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

using namespace udp_at;

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

Address mapped(const Address& v4) {
  Address out{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.begin());
  std::copy(v4.begin(), v4.begin() + 4, out.begin() + 12);
  return out;
}

bool is_mapped(const Address& a) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.begin());
}

Address ipv4_at(const In& in, std::size_t at) {
  Address out{};
  const auto four = in.arr<4>(at);
  std::copy(four.begin(), four.end(), out.begin());
  return out;
}

bool magic_is(const In& in, const std::array<char, 4>& magic) {
  return in.tag_is(std::string_view(magic.data(), 4));
}

// Every field of the table, the variant's extras and the addresses at their offsets.
void write_header(Out& out, const UdpHeader& h, UdpKind kind, std::size_t total) {
  const std::uint16_t variant = udp_variant(h.family, h.socket_family);
  const auto magic = udp_magic(h.family, h.socket_family, kind);
  out.put(kMagic, ByteView(reinterpret_cast<const std::uint8_t*>(magic.data()), 4));
  out.u16(kVariant, variant);
  out.u16(kHeaderLength, static_cast<std::uint16_t>(udp_header_length(variant)));
  out.u32(kTotalLength, static_cast<std::uint32_t>(total));
  out.u64(kRecordId, h.record_id);
  out.put(kDriver, h.driver);
  out.put(kService, h.service);
  out.u64(kScope, h.scope);
  out.u64(kPolicy, h.policy);
  for (std::size_t i = 0; i < h.policy_values.size(); ++i) {
    out.u64(kPolicyValues + 8 * i, h.policy_values[i]);
  }
  out.u64(kEndpoint, h.endpoint);
  out.u64(kEndpointSequence, h.endpoint_sequence);
  out.u64(kFlow, h.flow);
  out.u64(kFlowContext, h.flow_context);
  out.u64(kCaptureSequence, h.capture_sequence);
  out.u64(kFlowContextCopy, h.flow_context_copy);
  out.put(kApplication, h.application);
  out.u32(kRemaining, h.remaining_ms);
  out.put(kExit, h.physical_exit);
  out.u32(kTargetFlags, h.target_flags);
  out.u32(kTargetIndex, h.target_index);
  out.u32(kCompartment, h.compartment);
  out.u32(kInterface, h.interface_index);
  out.u32(kSubinterface, h.subinterface_index);
  out.u8(kFamily, h.family);
  out.u16(kLocalPort, h.local_port);
  out.u16(kRemotePort, h.remote_port);
  if (variant == 2) {
    out.put(kLocal6, h.local);
    out.put(kRemote6, h.remote);
  } else {
    out.put(kLocal4, ByteView(h.local.data(), 4));
    out.put(kRemote4, ByteView(h.remote.data(), 4));
  }
  if (variant == 3) {
    out.u8(kSocketFamily, 6);
    out.u8(kMapped, 1);
    if (h.socket_local) out.put(kLocal6, mapped(h.local));
    out.put(kRemote6, mapped(h.remote));
  }
  out.u32(kPayloadLength, static_cast<std::uint32_t>(total - udp_header_length(variant)));
}

UdpHeader read_header_fields(const In& in, std::uint16_t variant) {
  UdpHeader h;
  h.record_id = in.u64(kRecordId);
  h.driver = in.arr<16>(kDriver);
  h.service = in.arr<16>(kService);
  h.scope = in.u64(kScope);
  h.policy = in.u64(kPolicy);
  for (std::size_t i = 0; i < h.policy_values.size(); ++i) {
    h.policy_values[i] = in.u64(kPolicyValues + 8 * i);
  }
  h.endpoint = in.u64(kEndpoint);
  h.endpoint_sequence = in.u64(kEndpointSequence);
  h.flow = in.u64(kFlow);
  h.flow_context = in.u64(kFlowContext);
  h.capture_sequence = in.u64(kCaptureSequence);
  h.flow_context_copy = in.u64(kFlowContextCopy);
  h.application = in.arr<32>(kApplication);
  h.remaining_ms = in.u32(kRemaining);
  h.physical_exit = in.arr<16>(kExit);
  h.target_flags = in.u32(kTargetFlags);
  h.target_index = in.u32(kTargetIndex);
  h.compartment = in.u32(kCompartment);
  h.interface_index = in.u32(kInterface);
  h.subinterface_index = in.u32(kSubinterface);
  h.family = in.u8(kFamily);
  h.socket_family = in.u8(kSocketFamily);
  h.local_port = in.u16(kLocalPort);
  h.remote_port = in.u16(kRemotePort);
  if (variant == 2) {
    h.local = in.arr<16>(kLocal6);
    h.remote = in.arr<16>(kRemote6);
  } else {
    h.local = ipv4_at(in, kLocal4);
    h.remote = ipv4_at(in, kRemote4);
  }
  h.socket_local = variant != 3 || in.nonzero(kLocal6, 16);
  h.payload_length = in.u32(kPayloadLength);
  return h;
}

// A header without payload as a read answer of the header's length (the checks of a record).
base::Result<Bytes> pack_header_only(const UdpHeader& header, UdpKind kind) {
  auto packed = pack_udp_record(header, {}, false);
  if (!packed) return base::fail(packed.error());
  Bytes bytes = std::move(packed.value());
  const auto magic = udp_magic(header.family, header.socket_family, kind);
  std::memcpy(bytes.data(), magic.data(), 4);
  return bytes;
}

}  // namespace

UdpHeader read_udp_header(ByteView bytes, std::uint16_t variant) {
  return read_header_fields(In(bytes), variant);
}

std::uint16_t udp_variant(std::uint8_t family, std::uint8_t socket_family) {
  if (family == 4 && socket_family == 6) return 3;
  return family == 6 ? 2 : 1;
}

std::size_t udp_header_length(std::uint16_t variant) {
  return variant == 1 ? kUdpHeaderV4 : kUdpHeaderV6;
}

std::array<char, 4> udp_magic(std::uint8_t family, std::uint8_t socket_family, UdpKind kind) {
  const char letter = kind == UdpKind::inject ? 'I'
                      : kind == UdpKind::select ? 'S'
                      : kind == UdpKind::select_answer ? 'T'
                                                        : 'D';
  return {'E', 'U', letter, static_cast<char>('0' + udp_variant(family, socket_family))};
}

Bytes encode(const UdpRead& read) {
  Out out(kUdpReadBytes);
  out.header("EUR1", 1, kUdpReadBytes);
  out.u64(8, read.request_id);
  out.u64(16, read.scope);
  return out.take();
}

base::Result<UdpRead> parse_udp_read(ByteView bytes) {
  if (bytes.size() != kUdpReadBytes) return refuse("EUR1", "length");
  const In in(bytes);
  if (!in.tag_is("EUR1") || in.u16(4) != 1 || in.u16(6) != kUdpReadBytes) {
    return refuse("EUR1", "header");
  }
  UdpRead read{in.u64(8), in.u64(16)};
  if (read.request_id == 0) return refuse("EUR1", "request id");
  if (read.scope == 0) return refuse("EUR1", "scope");
  if (!in.zero(24, 8)) return refuse("EUR1", "reserved");
  return read;
}

Bytes udp_answer(std::uint64_t request_id, std::uint32_t code) {
  Out out(kUdpAnswerBytes);
  out.header("EUA1", 1, kUdpAnswerBytes);
  out.u64(8, request_id);
  out.u32(16, code);
  return out.take();
}

base::Result<UdpAnswer> parse_udp_answer(ByteView bytes) {
  if (bytes.size() != kUdpAnswerBytes) return refuse("EUA1", "length");
  const In in(bytes);
  if (!in.tag_is("EUA1") || in.u16(4) != 1 || in.u16(6) != kUdpAnswerBytes) {
    return refuse("EUA1", "header");
  }
  if (!in.zero(20, 12)) return refuse("EUA1", "reserved");
  return UdpAnswer{in.u64(8), in.u32(16)};
}

base::Result<UdpRecord> parse_udp_record(ByteView bytes, bool inject) {
  const std::string_view tag = inject ? "EUI" : "EUD";
  const std::size_t length = bytes.size();
  if (length < kUdpHeaderV4 || length > kUdpMostRecord) return refuse(tag, "length");
  const In in(bytes);
  const std::uint8_t family = in.u8(kFamily);
  const std::uint16_t variant = udp_variant(family, in.u8(kSocketFamily));
  const std::size_t header_length = udp_header_length(variant);
  if (length < header_length || length > header_length + kUdpMostPayload) {
    return refuse(tag, "length");
  }
  const auto magic = udp_magic(family, in.u8(kSocketFamily),
                               inject ? UdpKind::inject : UdpKind::read_answer);
  if (!magic_is(in, magic)) return refuse(tag, "magic");
  if (in.u16(kVariant) != variant) return refuse(tag, "variant");
  if (in.u16(kHeaderLength) != header_length) return refuse(tag, "header length");
  if (in.u32(kTotalLength) != length) return refuse(tag, "total length");
  if (!in.zero(12, 4) || !in.zero(196, 4)) return refuse(tag, "reserved");

  UdpHeader h = read_header_fields(in, variant);
  if (h.record_id == 0) return refuse(tag, "record id");
  if (all_zero(h.driver) || all_zero(h.service) || all_zero(h.application) ||
      all_zero(h.physical_exit)) {
    return refuse(tag, "identity");
  }
  if (h.target_flags != kUdpNoTargets && h.target_flags != kUdpTargetsUnbound &&
      h.target_flags != kUdpTargetBound) {
    return refuse(tag, "target flags");
  }
  if (inject && h.target_flags == kUdpTargetsUnbound) return refuse(tag, "target flags");
  if (h.target_flags == kUdpTargetBound ? h.target_index >= kUdpTargets : h.target_index != 0) {
    return refuse(tag, "target index");
  }
  if (family != 4 && family != 6) return refuse(tag, "family");
  if (variant == 3) {
    if (in.u8(kMapped) != 1 || in.u8(239) != 0) return refuse(tag, "mapped");
  } else if (!in.zero(kSocketFamily, 3)) {
    return refuse(tag, "mapped");
  }
  if (h.payload_length != length - header_length) return refuse(tag, "payload length");
  if (variant == 2 && !in.zero(kLocal4, 8)) return refuse(tag, "ipv4 address");
  if (variant == 3) {
    const Address socket_local = in.arr<16>(kLocal6);
    if (in.arr<16>(kRemote6) != mapped(h.remote)) return refuse(tag, "socket remote");
    if (!all_zero(socket_local) && socket_local != mapped(h.local)) {
      return refuse(tag, "socket local");
    }
  }
  for (std::size_t at = kScope; at <= kFlowContextCopy; at += 8) {
    if (in.u64(at) == 0) return refuse(tag, "flow values");
  }
  if (h.remaining_ms == 0 || h.remaining_ms > kUdpMostRemainingMs) {
    return refuse(tag, "remaining time");
  }
  if (h.local_port == 0 || h.remote_port == 0) return refuse(tag, "port");
  if (family == 4) {
    if (h.local[0] == 0 || h.local[0] > 223) return refuse(tag, "local address");
  } else if (all_zero(h.local) || h.local[0] == 0xFF || is_mapped(h.local)) {
    return refuse(tag, "local address");
  }
  if (!is_public_address(family, h.remote)) return refuse(tag, "remote address");

  UdpRecord record;
  record.header = h;
  record.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header_length), bytes.end());
  return record;
}

base::Result<Bytes> pack_udp_record(const UdpHeader& header, ByteView payload, bool inject,
                                    std::size_t capacity) {
  const std::string_view tag = inject ? "EUI" : "EUD";
  if (header.family != 4 && header.family != 6) return refuse(tag, "family");
  if (payload.size() > kUdpMostPayload) return refuse(tag, "payload length");
  const std::size_t header_length =
      udp_header_length(udp_variant(header.family, header.socket_family));
  const std::size_t total = header_length + payload.size();
  if (capacity < total) return refuse(tag, "capacity");
  Out out(total);
  write_header(out, header, inject ? UdpKind::inject : UdpKind::read_answer, total);
  out.put(header_length, payload);
  Bytes bytes = out.take();
  auto parsed = parse_udp_record(bytes, inject);
  if (!parsed) return base::fail(parsed.error());
  return bytes;
}

base::Result<UdpSelection> parse_udp_select(ByteView bytes) {
  if (bytes.size() < kUdpHeaderV4 + kUdpSelectionBytes) return refuse("EUS", "length");
  const In in(bytes);
  const std::uint8_t family = in.u8(kFamily), socket_family = in.u8(kSocketFamily);
  const std::size_t header_length = udp_header_length(udp_variant(family, socket_family));
  if (bytes.size() != header_length + kUdpSelectionBytes) return refuse("EUS", "length");
  if (!magic_is(in, udp_magic(family, socket_family, UdpKind::select))) {
    return refuse("EUS", "magic");
  }
  if (in.u32(kTotalLength) != bytes.size()) return refuse("EUS", "total length");
  if (in.u32(kPayloadLength) != 0) return refuse("EUS", "payload length");
  if (!in.zero(header_length + 4, 12)) return refuse("EUS", "reserved");
  const std::uint32_t target_index = in.u32(header_length);
  if (target_index >= kUdpTargets) return refuse("EUS", "target index");

  Bytes header(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header_length));
  const auto answer_magic = udp_magic(family, socket_family, UdpKind::read_answer);
  std::memcpy(header.data(), answer_magic.data(), 4);
  base::store_le<std::uint32_t>(header.data() + kTotalLength,
                                static_cast<std::uint32_t>(header_length));
  auto parsed = parse_udp_record(header, false);
  if (!parsed) return base::fail(parsed.error());
  return UdpSelection{parsed.value().header, target_index};
}

base::Result<Bytes> pack_udp_select(const UdpHeader& header, std::uint32_t target_index) {
  auto packed = pack_header_only(header, UdpKind::select);
  if (!packed) return base::fail(packed.error());
  Bytes bytes = std::move(packed.value());
  const std::size_t header_length = bytes.size();
  bytes.resize(header_length + kUdpSelectionBytes, 0);
  base::store_le<std::uint32_t>(bytes.data() + kTotalLength,
                                static_cast<std::uint32_t>(bytes.size()));
  base::store_le<std::uint32_t>(bytes.data() + header_length, target_index);
  return bytes;
}

base::Result<Bytes> pack_udp_select_answer(const UdpHeader& header) {
  return pack_header_only(header, UdpKind::select_answer);
}

bool udp_policy_match(const UdpHeader& h, const UdpScopePolicy& p) {
  if (h.family != p.family || h.scope != p.scope || h.policy != p.policy ||
      h.policy_values != p.values || h.driver != p.driver || h.service != p.service ||
      h.application != p.application) {
    return false;
  }
  if (p.target_exits.empty()) {
    return h.target_flags == kUdpNoTargets && h.target_index == 0 &&
           h.physical_exit == p.default_exit;
  }
  if (h.target_flags == kUdpTargetsUnbound) {
    return h.target_index == 0 && h.physical_exit == p.default_exit;
  }
  if (h.target_flags == kUdpTargetBound) {
    return h.target_index < p.target_exits.size() &&
           p.target_exits[h.target_index] == h.physical_exit;
  }
  return false;
}

bool udp_unchanged(const UdpHeader& stored, const UdpHeader& header) {
  UdpHeader a = stored, b = header;
  a.record_id = b.record_id = 0;
  a.payload_length = b.payload_length = 0;
  return a == b;
}

bool udp_selection_unchanged(const UdpHeader& stored, const UdpHeader& header) {
  UdpHeader a = stored, b = header;
  a.target_flags = b.target_flags = 0;
  a.target_index = b.target_index = 0;
  a.physical_exit = b.physical_exit = Id16{};
  a.remaining_ms = b.remaining_ms = 0;
  return udp_unchanged(a, b);
}

}  // namespace quorvan::driver
