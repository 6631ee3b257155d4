#include "api_types/relay_wire.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/big_endian.hpp"

namespace quorvan::api_types {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool has_magic(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::size_t address_size(const SocketAddress& address) { return address.ip.v6 ? 19 : 7; }

// The address field at `at`, which has room for it; the bytes after it.
std::uint8_t* put_transport_address(std::uint8_t* at, const SocketAddress& address) {
  *at++ = address.ip.v6 ? 6 : 4;
  base::store_be<std::uint16_t>(at, address.port);
  at += 2;
  const std::size_t n = address.ip.v6 ? 16 : 4;
  std::copy_n(address.ip.octets.begin(), n, at);
  return at + n;
}

}  // namespace

// ---- Relay hello -----------------------------------------------------------------------------

base::Result<Bytes> encode_relay_hello(const RelayHello& hello) {
  std::string body;
  body.reserve(128);
  base::json::append_json(body, hello);
  if (body.size() > kRelayHelloMaxBody) return base::fail("hello too large");
  Bytes out;
  out.reserve(6 + body.size());
  append_text(out, kHelloMagic);
  base::append_be<std::uint16_t>(out, static_cast<std::uint16_t>(body.size()));
  append_text(out, body);
  return out;
}

base::Result<RelayHello> decode_relay_hello(ByteView bytes) {
  if (bytes.size() < 6) return base::fail("truncated hello");
  if (!has_magic(bytes, kHelloMagic)) return base::fail("invalid hello magic");
  const std::size_t n = base::load_be<std::uint16_t>(bytes.data() + 4);
  if (n > kRelayHelloMaxBody) return base::fail("hello too large");
  if (bytes.size() != 6 + n) return base::fail("hello length mismatch");
  std::string_view body(reinterpret_cast<const char*>(bytes.data() + 6), n);
  auto hello = base::json::read_json<RelayHello>(body);
  if (!hello) return base::fail("bad hello: " + hello.error().text());
  return std::move(hello).value();
}

bool is_hello_acknowledgement(ByteView bytes) {
  return bytes.size() == kHelloAcknowledgement.size() && has_magic(bytes, kHelloAcknowledgement);
}

// ---- Relay frames ----------------------------------------------------------------------------

std::string_view to_string(RelayFrameError error) {
  switch (error) {
    case RelayFrameError::Truncated: return "Truncated";
    case RelayFrameError::BadMagic: return "BadMagic";
    case RelayFrameError::UnsupportedVersion: return "UnsupportedVersion";
    case RelayFrameError::ReservedBits: return "ReservedBits";
    case RelayFrameError::InvalidLength: return "InvalidLength";
    case RelayFrameError::InvalidFlowId: return "InvalidFlowId";
    case RelayFrameError::InvalidEndpoint: return "InvalidEndpoint";
    case RelayFrameError::UnknownKind: return "UnknownKind";
    case RelayFrameError::PayloadTooLarge: return "PayloadTooLarge";
  }
  return "UnknownKind";
}

RelayFrame RelayFrame::open(std::uint64_t flow, const SocketAddress& to) {
  RelayFrame f;
  f.type = RelayFrameType::Open;
  f.flow_id = flow;
  f.address = to;
  return f;
}
RelayFrame RelayFrame::reset(std::uint64_t flow, std::uint8_t reason) {
  RelayFrame f;
  f.type = RelayFrameType::Reset;
  f.flow_id = flow;
  f.reason = reason;
  return f;
}
RelayFrame RelayFrame::stream_data(std::uint64_t flow, std::uint64_t offset, ByteView data) {
  RelayFrame f;
  f.type = RelayFrameType::StreamData;
  f.flow_id = flow;
  f.offset = offset;
  f.data = data;
  return f;
}
RelayFrame RelayFrame::ack(std::uint64_t flow, std::uint64_t offset) {
  RelayFrame f;
  f.type = RelayFrameType::Ack;
  f.flow_id = flow;
  f.offset = offset;
  return f;
}
RelayFrame RelayFrame::fin(std::uint64_t flow, std::uint64_t final_offset) {
  RelayFrame f;
  f.type = RelayFrameType::Fin;
  f.flow_id = flow;
  f.offset = final_offset;
  return f;
}
RelayFrame RelayFrame::datagram(RelayFrameType type, std::uint64_t flow, std::uint64_t endpoint,
                                const SocketAddress& address, ByteView data) {
  RelayFrame f;
  f.type = type;
  f.flow_id = flow;
  f.endpoint_id = endpoint;
  f.address = address;
  f.data = data;
  return f;
}
RelayFrame RelayFrame::ping(std::uint64_t sequence) {
  RelayFrame f;
  f.type = RelayFrameType::Ping;
  f.flow_id = sequence;
  return f;
}
RelayFrame RelayFrame::pong(std::uint64_t sequence) {
  RelayFrame f;
  f.type = RelayFrameType::Pong;
  f.flow_id = sequence;
  return f;
}
RelayFrame RelayFrame::activate(std::uint64_t generation) {
  RelayFrame f;
  f.type = RelayFrameType::Activate;
  f.flow_id = 1;
  f.generation = generation;
  return f;
}

base::Result<void, RelayFrameError> encode_transport_address(Bytes& out,
                                                             const SocketAddress& address) {
  if (address.port == 0) return base::fail(RelayFrameError::InvalidEndpoint);
  const std::size_t at = out.size();
  out.resize(at + address_size(address));
  put_transport_address(out.data() + at, address);
  return {};
}

base::Result<DecodedAddress, RelayFrameError> decode_transport_address(ByteView bytes) {
  if (bytes.empty()) return base::fail(RelayFrameError::Truncated);
  std::size_t octets = 0;
  if (bytes[0] == 4) {
    octets = 4;
  } else if (bytes[0] == 6) {
    octets = 16;
  } else {
    return base::fail(RelayFrameError::InvalidEndpoint);
  }
  if (bytes.size() < 3 + octets) return base::fail(RelayFrameError::Truncated);
  const auto port = base::load_be<std::uint16_t>(bytes.data() + 1);
  if (port == 0) return base::fail(RelayFrameError::InvalidEndpoint);
  DecodedAddress out;
  out.address.ip.v6 = octets == 16;
  std::copy_n(bytes.data() + 3, octets, out.address.ip.octets.begin());
  out.address.port = port;
  out.address.zone = 0;  // the scope is not carried
  out.rest = bytes.subspan(3 + octets);
  return out;
}

namespace {

// The payload length L of a frame the decoder would accept, or the refusal.
base::Result<std::size_t, RelayFrameError> checked_payload_size(const RelayFrame& frame) {
  if (frame.flow_id == 0) return base::fail(RelayFrameError::InvalidFlowId);
  std::size_t payload = 0;
  switch (frame.type) {
    case RelayFrameType::Open:
      if (frame.address.port == 0) return base::fail(RelayFrameError::InvalidEndpoint);
      payload = address_size(frame.address);
      break;
    case RelayFrameType::Data:
      if (frame.data.empty() || frame.data.size() > kMaxFrameData) {
        return base::fail(RelayFrameError::PayloadTooLarge);
      }
      payload = frame.data.size();
      break;
    case RelayFrameType::Reset: payload = 1; break;
    case RelayFrameType::ClientDatagram:
    case RelayFrameType::RelayDatagram:
      if (frame.endpoint_id == 0) return base::fail(RelayFrameError::InvalidEndpoint);
      if (frame.data.size() > kMaxDatagram) return base::fail(RelayFrameError::PayloadTooLarge);
      if (frame.address.port == 0) return base::fail(RelayFrameError::InvalidEndpoint);
      payload = 8 + address_size(frame.address) + frame.data.size();
      break;
    case RelayFrameType::Ping:
    case RelayFrameType::Pong: payload = 0; break;
    case RelayFrameType::StreamData:
      if (frame.data.empty() || frame.data.size() > kMaxFrameData) {
        return base::fail(RelayFrameError::PayloadTooLarge);
      }
      // Never write a frame the decoder would refuse.
      if (frame.offset > kMaxU64 - frame.data.size()) {
        return base::fail(RelayFrameError::InvalidLength);
      }
      payload = 8 + frame.data.size();
      break;
    case RelayFrameType::Ack:
    case RelayFrameType::Fin: payload = 8; break;
    case RelayFrameType::Activate:
      if (frame.generation == 0) return base::fail(RelayFrameError::InvalidLength);
      payload = 8;
      break;
    default: return base::fail(RelayFrameError::UnknownKind);
  }
  if (payload > kMaxFramePayload) return base::fail(RelayFrameError::PayloadTooLarge);
  return payload;
}

}  // namespace

base::Result<void, RelayFrameError> append_relay_frame(Bytes& out, const RelayFrame& frame) {
  auto payload = checked_payload_size(frame);
  if (!payload) return base::fail(payload.error());
  // The header and the payload's fixed part are written here, then the data behind them: the
  // buffer grows once, and its new bytes are written once (a resize would clear them first).
  std::array<std::uint8_t, kFrameHeaderSize + 8 + 19> fixed{};
  std::uint8_t* at = fixed.data();
  std::memcpy(at, kFrameMagic.data(), kFrameMagic.size());
  at[4] = 1;
  at[5] = static_cast<std::uint8_t>(frame.type);
  base::store_be<std::uint32_t>(at + 8, static_cast<std::uint32_t>(*payload));
  base::store_be<std::uint64_t>(at + 12, frame.flow_id);
  at += kFrameHeaderSize;
  ByteView data;
  switch (frame.type) {
    case RelayFrameType::Open: at = put_transport_address(at, frame.address); break;
    case RelayFrameType::Data: data = frame.data; break;
    case RelayFrameType::Reset: *at++ = frame.reason; break;
    case RelayFrameType::ClientDatagram:
    case RelayFrameType::RelayDatagram:
      base::store_be<std::uint64_t>(at, frame.endpoint_id);
      at = put_transport_address(at + 8, frame.address);
      data = frame.data;
      break;
    case RelayFrameType::StreamData:
      base::store_be<std::uint64_t>(at, frame.offset);
      at += 8;
      data = frame.data;
      break;
    case RelayFrameType::Ack:
    case RelayFrameType::Fin:
      base::store_be<std::uint64_t>(at, frame.offset);
      at += 8;
      break;
    case RelayFrameType::Activate:
      base::store_be<std::uint64_t>(at, frame.generation);
      at += 8;
      break;
    default: break;
  }
  const std::size_t needed = out.size() + kFrameHeaderSize + *payload;
  if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
  out.insert(out.end(), fixed.data(), at);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

base::Result<Bytes, RelayFrameError> encode_relay_frame(const RelayFrame& frame) {
  Bytes out;  // sized exactly by the append: one allocation
  if (auto appended = append_relay_frame(out, frame); !appended) {
    return base::fail(appended.error());
  }
  return out;
}

base::Result<RelayFrame, RelayFrameError> decode_relay_frame(ByteView bytes) {
  if (bytes.size() < kFrameHeaderSize) return base::fail(RelayFrameError::Truncated);
  if (!has_magic(bytes, kFrameMagic)) return base::fail(RelayFrameError::BadMagic);
  if (bytes[4] != 1) return base::fail(RelayFrameError::UnsupportedVersion);
  if (bytes[6] != 0 || bytes[7] != 0) return base::fail(RelayFrameError::ReservedBits);
  const std::uint32_t length = base::load_be<std::uint32_t>(bytes.data() + 8);
  if (length > kMaxFramePayload || bytes.size() != kFrameHeaderSize + length) {
    return base::fail(RelayFrameError::InvalidLength);
  }
  RelayFrame frame;
  frame.flow_id = base::load_be<std::uint64_t>(bytes.data() + 12);
  if (frame.flow_id == 0) return base::fail(RelayFrameError::InvalidFlowId);
  const std::uint8_t type = bytes[5];
  if (type < 1 || type > 11) return base::fail(RelayFrameError::UnknownKind);
  frame.type = static_cast<RelayFrameType>(type);
  const ByteView p = bytes.subspan(kFrameHeaderSize);
  switch (frame.type) {
    case RelayFrameType::Open: {
      auto address = decode_transport_address(p);
      if (!address) return base::fail(address.error());
      if (!address->rest.empty()) return base::fail(RelayFrameError::InvalidLength);
      frame.address = address->address;
      break;
    }
    case RelayFrameType::Data:
      if (p.empty() || p.size() > kMaxFrameData) return base::fail(RelayFrameError::PayloadTooLarge);
      frame.data = p;
      break;
    case RelayFrameType::Reset:
      if (p.size() != 1) return base::fail(RelayFrameError::InvalidLength);
      frame.reason = p[0];
      break;
    case RelayFrameType::ClientDatagram:
    case RelayFrameType::RelayDatagram: {
      if (p.size() < 8) return base::fail(RelayFrameError::Truncated);
      frame.endpoint_id = base::load_be<std::uint64_t>(p.data());
      if (frame.endpoint_id == 0) return base::fail(RelayFrameError::InvalidEndpoint);
      auto address = decode_transport_address(p.subspan(8));
      if (!address) return base::fail(address.error());
      if (address->rest.size() > kMaxDatagram) return base::fail(RelayFrameError::PayloadTooLarge);
      frame.address = address->address;
      frame.data = address->rest;
      break;
    }
    case RelayFrameType::Ping:
    case RelayFrameType::Pong:
      if (!p.empty()) return base::fail(RelayFrameError::InvalidLength);
      break;
    case RelayFrameType::StreamData:
      if (p.size() < 9) return base::fail(RelayFrameError::Truncated);
      if (p.size() > 8 + kMaxFrameData) return base::fail(RelayFrameError::PayloadTooLarge);
      frame.offset = base::load_be<std::uint64_t>(p.data());
      if (frame.offset > kMaxU64 - (p.size() - 8)) return base::fail(RelayFrameError::InvalidLength);
      frame.data = p.subspan(8);
      break;
    case RelayFrameType::Ack:
    case RelayFrameType::Fin:
      if (p.size() != 8) return base::fail(RelayFrameError::InvalidLength);
      frame.offset = base::load_be<std::uint64_t>(p.data());
      break;
    case RelayFrameType::Activate:
      if (p.size() != 8) return base::fail(RelayFrameError::InvalidLength);
      frame.generation = base::load_be<std::uint64_t>(p.data());
      if (frame.generation == 0) return base::fail(RelayFrameError::InvalidLength);
      break;
  }
  return frame;
}

// ---- Reading frames off a byte stream ----------------------------------------------------------

base::Result<std::size_t> relay_frame_size_from_header(ByteView header) {
  if (header.size() < kFrameHeaderSize || !has_magic(header, kFrameMagic)) {
    return base::fail("invalid frame magic");
  }
  const std::uint32_t length = base::load_be<std::uint32_t>(header.data() + 8);
  if (length > kMaxFramePayload) return base::fail("frame too large");
  return kFrameHeaderSize + length;
}

std::optional<std::uint8_t> relay_frame_type_byte(ByteView header) {
  if (header.size() < kFrameHeaderSize || !has_magic(header, kFrameMagic)) return std::nullopt;
  return header[5];
}

base::Status check_read_relay_frame(ByteView frame) {
  auto decoded = decode_relay_frame(frame);
  if (!decoded) return base::fail("bad frame: " + std::string(to_string(decoded.error())));
  return {};
}

namespace {

// Reads exactly `into.size()` bytes; the count read before the stream ended, or the error.
base::Result<std::size_t> read_fully(const ByteStreamRead& read, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto n = read(into.subspan(done));
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace

base::Result<std::optional<Bytes>> read_relay_frame(const ByteStreamRead& read) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  auto got = read_fully(read, header);
  if (!got) return base::fail(got.error());
  if (*got == 0) return std::optional<Bytes>{};
  if (*got < header.size()) return base::fail(std::string(kStreamEndedInFrame));
  auto size = relay_frame_size_from_header(header);
  if (!size) return base::fail(size.error());
  Bytes frame(*size);
  std::copy(header.begin(), header.end(), frame.begin());
  auto body = read_fully(read, std::span(frame).subspan(kFrameHeaderSize));
  if (!body) return base::fail(body.error());
  if (*body < frame.size() - kFrameHeaderSize) return base::fail(std::string(kStreamEndedInFrame));
  if (auto checked = check_read_relay_frame(frame); !checked) return base::fail(checked.error());
  return std::optional<Bytes>(std::move(frame));
}

// ---- Path probes -------------------------------------------------------------------------------

namespace {

constexpr std::string_view kProbeMagic = "QVP1";

bool probe_header_is(ByteView d, std::size_t size, std::uint8_t type) {
  return d.size() == size && has_magic(d, kProbeMagic) && d[4] == 1 && d[5] == type && d[6] == 0 &&
         d[7] == 0;
}

template <std::size_t N>
void write_probe_header(std::array<std::uint8_t, N>& out, std::uint8_t type, std::uint64_t id) {
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), out.begin());
  out[4] = 1;
  out[5] = type;
  base::store_be<std::uint64_t>(out.data() + 8, id);
}

}  // namespace

std::array<std::uint8_t, kProbeRequestSize> build_path_probe_request(std::uint64_t probe_id) {
  std::array<std::uint8_t, kProbeRequestSize> out{};
  write_probe_header(out, 1, probe_id);
  return out;
}

std::optional<std::uint64_t> decode_probe_request(ByteView datagram) {
  if (!probe_header_is(datagram, kProbeRequestSize, 1)) return std::nullopt;
  return base::load_be<std::uint64_t>(datagram.data() + 8);
}

std::array<std::uint8_t, kProbeReplySize> encode_probe_reply(const ProbeReply& reply) {
  std::array<std::uint8_t, kProbeReplySize> out{};
  write_probe_header(out, 2, reply.probe_id);
  std::copy(reply.proof.begin(), reply.proof.end(), out.begin() + 16);
  return out;
}

std::optional<ProbeReply> parse_path_probe_reply(ByteView datagram) {
  if (!probe_header_is(datagram, kProbeReplySize, 2)) return std::nullopt;
  ProbeReply reply;
  reply.probe_id = base::load_be<std::uint64_t>(datagram.data() + 8);
  std::copy_n(datagram.data() + 16, 32, reply.proof.begin());
  return reply;
}

// ---- Destination results -----------------------------------------------------------------------

std::optional<DestinationResultLayout> read_destination_result_layout(ByteView result) {
  if (result.size() != kDestinationResultSize || !has_magic(result, "QVR1")) return std::nullopt;
  DestinationResultLayout layout;
  std::copy_n(result.data() + 4, kDestinationTokenSize, layout.token.begin());
  layout.value = base::load_be<std::uint16_t>(result.data() + 16);
  std::copy_n(result.data() + 18, 32, layout.tag.begin());
  std::copy_n(result.data(), 18, layout.tagged.begin());
  return layout;
}

std::string destination_result_tagged_message(std::span<const std::uint8_t, 18> head) {
  std::string message(kDestinationResultDomain);
  message.append(reinterpret_cast<const char*>(head.data()), head.size());
  return message;
}

std::array<std::uint8_t, kDestinationResultSize> encode_destination_result(
    std::span<const std::uint8_t, kDestinationTokenSize> token, std::uint16_t value,
    std::span<const std::uint8_t, 32> tag) {
  std::array<std::uint8_t, kDestinationResultSize> out{};
  std::copy_n("QVR1", 4, out.begin());
  std::copy(token.begin(), token.end(), out.begin() + 4);
  base::store_be<std::uint16_t>(out.data() + 16, value);
  std::copy(tag.begin(), tag.end(), out.begin() + 18);
  return out;
}

}  // namespace quorvan::api_types
