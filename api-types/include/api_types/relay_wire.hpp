#pragma once

// The binary formats spoken with the relays: the relay hello and its acknowledgement, the relay
// frame with its socket-address field, the path-probe datagram and the destination result. Pure
// functions over byte buffers; every integer is big-endian and every magic four ASCII bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- Relay hello -----------------------------------------------------------------------------

inline constexpr std::size_t kRelayHelloMaxBody = 4096;
inline constexpr std::string_view kHelloMagic = "QVH1";
inline constexpr std::string_view kHelloAcknowledgement = "QVOK";

struct RelayHello {
  V1SignedTicket ticket;
  std::uint64_t hop_index = 0;
  std::string nonce;  // 32 lowercase hex digits
  std::optional<std::string> hop_mac;

  friend bool operator==(const RelayHello&, const RelayHello&) = default;
};

// "QVH1", the body length (16-bit) and the compact JSON body; "hello too large" past 4096 bytes.
base::Result<Bytes> encode_relay_hello(const RelayHello& hello);
// The relay's reading of a whole hello: its magic, its length and its body.
base::Result<RelayHello> decode_relay_hello(ByteView bytes);
// True only for exactly the four bytes "QVOK".
bool is_hello_acknowledgement(ByteView bytes);

// ---- Relay frames ----------------------------------------------------------------------------

inline constexpr std::size_t kFrameHeaderSize = 20;
inline constexpr std::size_t kMaxFrameData = 16384;
inline constexpr std::size_t kMaxDatagram = 65507;
inline constexpr std::size_t kMaxFramePayload = 65535;
inline constexpr std::string_view kFrameMagic = "QVV1";

enum class RelayFrameType : std::uint8_t {
  Open = 1,
  Data = 2,
  Reset = 3,
  ClientDatagram = 4,
  RelayDatagram = 5,
  Ping = 6,
  Pong = 7,
  StreamData = 8,
  Ack = 9,
  Fin = 10,
  Activate = 11,
};

enum class RelayFrameError : std::uint8_t {
  Truncated,
  BadMagic,
  UnsupportedVersion,
  ReservedBits,
  InvalidLength,
  InvalidFlowId,
  InvalidEndpoint,
  UnknownKind,
  PayloadTooLarge,
};

std::string_view to_string(RelayFrameError error);

// One frame in memory. Only the fields of its type mean anything: `address` (Open, datagrams),
// `data` (Data, StreamData, the datagram of datagram frames; a view into the decoded buffer),
// `reason` (Reset), `endpoint_id` (datagrams), `offset` (StreamData, Ack, Fin) and
// `generation` (Activate).
struct RelayFrame {
  RelayFrameType type = RelayFrameType::Ping;
  std::uint64_t flow_id = 0;
  SocketAddress address;
  ByteView data;
  std::uint8_t reason = 0;
  std::uint64_t endpoint_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t generation = 0;

  static RelayFrame open(std::uint64_t flow, const SocketAddress& to);
  static RelayFrame reset(std::uint64_t flow, std::uint8_t reason);
  static RelayFrame stream_data(std::uint64_t flow, std::uint64_t offset, ByteView data);
  static RelayFrame ack(std::uint64_t flow, std::uint64_t offset);
  static RelayFrame fin(std::uint64_t flow, std::uint64_t final_offset);
  static RelayFrame datagram(RelayFrameType type, std::uint64_t flow, std::uint64_t endpoint,
                             const SocketAddress& address, ByteView data);
  static RelayFrame ping(std::uint64_t sequence);
  static RelayFrame pong(std::uint64_t sequence);
  static RelayFrame activate(std::uint64_t generation);
};

// Appends the frame, exactly 20 + L bytes, to `out`: frames that go out together are written
// into one buffer, which keeps its storage from write to write. A refused frame leaves `out` as
// it was.
base::Result<void, RelayFrameError> append_relay_frame(Bytes& out, const RelayFrame& frame);
// The frame as exactly 20 + L bytes in one allocation.
base::Result<Bytes, RelayFrameError> encode_relay_frame(const RelayFrame& frame);
// `bytes` must be exactly one frame; the decoded frame borrows from it.
base::Result<RelayFrame, RelayFrameError> decode_relay_frame(ByteView bytes);

// The address field: 4, port, 4 octets or 6, port, 16 octets.
base::Result<void, RelayFrameError> encode_transport_address(Bytes& out,
                                                             const SocketAddress& address);
struct DecodedAddress {
  SocketAddress address;
  ByteView rest;
};
base::Result<DecodedAddress, RelayFrameError> decode_transport_address(ByteView bytes);

// ---- Reading frames off a byte stream ----------------------------------------------------------

// The error when a stream ends inside a frame.
inline constexpr std::string_view kStreamEndedInFrame = "unexpected end of stream";

// The checked length of the whole frame a 20-byte header announces: "invalid frame magic" or
// "frame too large".
base::Result<std::size_t> relay_frame_size_from_header(ByteView header);
// The type byte of a frame's header, unchecked beyond the magic: nothing when the bytes do not
// start with a header.
std::optional<std::uint8_t> relay_frame_type_byte(ByteView header);
// The check of a whole read frame: "bad frame: " and the codec error's name.
base::Status check_read_relay_frame(ByteView frame);

// Fills the span as far as the stream allows and returns the count (0 only at its end), or the
// stream's error.
using ByteStreamRead = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;
// The next frame's bytes (header included), none at a clean end of stream, or the error.
base::Result<std::optional<Bytes>> read_relay_frame(const ByteStreamRead& read);

// ---- Path probes -------------------------------------------------------------------------------

inline constexpr std::size_t kProbeRequestSize = 16;
inline constexpr std::size_t kProbeReplySize = 48;

struct ProbeReply {
  std::uint64_t probe_id = 0;
  std::array<std::uint8_t, 32> proof{};
};

std::array<std::uint8_t, kProbeRequestSize> build_path_probe_request(std::uint64_t probe_id);
// The probe id of a request, or none for anything else (the relay's reading).
std::optional<std::uint64_t> decode_probe_request(ByteView datagram);
std::array<std::uint8_t, kProbeReplySize> encode_probe_reply(const ProbeReply& reply);
// None for anything that is not a well-formed reply.
std::optional<ProbeReply> parse_path_probe_reply(ByteView datagram);

// ---- Destination results -----------------------------------------------------------------------

inline constexpr std::size_t kDestinationResultSize = 50;
inline constexpr std::size_t kDestinationTokenSize = 12;
inline constexpr std::size_t kDestinationReplyKeySize = 32;
// 29 characters and a zero byte; the relays use the same label.
inline constexpr std::string_view kDestinationResultDomain{"quorvan destination result v1\0", 30};

// The layout of a result whose tag is still to be judged: bytes 0-17 are what the tag covers.
struct DestinationResultLayout {
  std::array<std::uint8_t, kDestinationTokenSize> token{};
  std::uint16_t value = 0;
  std::array<std::uint8_t, 32> tag{};
  std::array<std::uint8_t, 18> tagged{};  // bytes 0 to 17
};

// None unless the result is 50 bytes, the token 12 and the magic "QVR1".
std::optional<DestinationResultLayout> read_destination_result_layout(ByteView result);
// What the tag is computed over: the domain label, then bytes 0 to 17.
std::string destination_result_tagged_message(std::span<const std::uint8_t, 18> head);
// "QVR1", token, value, then the tag (the relay's side).
std::array<std::uint8_t, kDestinationResultSize> encode_destination_result(
    std::span<const std::uint8_t, kDestinationTokenSize> token, std::uint16_t value,
    std::span<const std::uint8_t, 32> tag);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::RelayHello> {
  using T = api_types::RelayHello;
  static constexpr std::string_view name = "RelayHello";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("ticket", &T::ticket),
      required("hop_index", &T::hop_index),
      required("nonce", &T::nonce),
      optional("hop_mac", &T::hop_mac),
  };
};

}  // namespace quorvan::base::json
