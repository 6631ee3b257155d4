#include "api_types/relay_wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/big_endian.hpp"

namespace quorvan::api_types {
namespace {

using E = RelayFrameError;

// A raw frame: header fields as given, then the payload.
Bytes raw_frame(std::uint8_t type, std::uint64_t flow, const Bytes& payload,
                std::uint8_t version = 1, std::uint16_t reserved = 0) {
  Bytes out{'Q', 'V', 'V', '1', version, type};
  base::append_be<std::uint16_t>(out, reserved);
  base::append_be<std::uint32_t>(out, static_cast<std::uint32_t>(payload.size()));
  base::append_be<std::uint64_t>(out, flow);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes be64(std::uint64_t v) {
  Bytes out;
  base::append_be<std::uint64_t>(out, v);
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kV4Address{4, 0x01, 0xBB, 127, 0, 0, 1};

struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::optional<E> expect;  // none: decodes
};

TEST(RelayFrameDecode, EveryRefusalInItsOrder) {
  const Bytes v6_short = {6, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 18 bytes
  Bytes header_says_one = raw_frame(6, 7, {});
  header_says_one[11] = 1;
  const std::vector<DecodeCase> cases = {
      {"ping", raw_frame(6, 7, {}), std::nullopt},
      {"ping flow 0", raw_frame(6, 0, {}), E::InvalidFlowId},
      {"type 12", raw_frame(12, 7, {}), E::UnknownKind},
      {"type 0", raw_frame(0, 7, {}), E::UnknownKind},
      {"version 2", raw_frame(6, 7, {}, 2), E::UnsupportedVersion},
      {"reserved 00 01", raw_frame(6, 7, {}, 1, 1), E::ReservedBits},
      {"19 bytes", Bytes(19, 0), E::Truncated},
      {"bad magic", cat(Bytes{'Q', 'V', 'V', '2'}, Bytes(16, 0)), E::BadMagic},
      {"length says 1", header_says_one, E::InvalidLength},
      {"data 16384", raw_frame(2, 7, Bytes(16384, 1)), std::nullopt},
      {"data 16385", raw_frame(2, 7, Bytes(16385, 1)), E::PayloadTooLarge},
      {"data empty", raw_frame(2, 7, {}), E::PayloadTooLarge},
      {"stream data at 2^64-2", raw_frame(8, 7, cat(be64(~0ull - 1), {9})), std::nullopt},
      {"stream data at 2^64-1", raw_frame(8, 7, cat(be64(~0ull), {9})), E::InvalidLength},
      {"stream data no data", raw_frame(8, 7, be64(5)), E::Truncated},
      {"stream data 16385", raw_frame(8, 7, cat(be64(0), Bytes(16385, 1))), E::PayloadTooLarge},
      {"open v4", raw_frame(1, 7, kV4Address), std::nullopt},
      {"open extra byte", raw_frame(1, 7, cat(kV4Address, {0})), E::InvalidLength},
      {"open port 0", raw_frame(1, 7, {4, 0, 0, 127, 0, 0, 1}), E::InvalidEndpoint},
      {"open family 5", raw_frame(1, 7, {5, 1, 0xBB, 127, 0, 0, 1}), E::InvalidEndpoint},
      {"open v6 18 bytes", raw_frame(1, 7, v6_short), E::Truncated},
      {"open empty", raw_frame(1, 7, {}), E::Truncated},
      {"relay datagram empty", raw_frame(5, 7, cat(be64(3), kV4Address)), std::nullopt},
      {"relay datagram 65508",
       raw_frame(5, 7, cat(cat(be64(3), kV4Address), Bytes(65508, 0))), E::PayloadTooLarge},
      {"datagram endpoint 0", raw_frame(4, 7, cat(be64(0), kV4Address)), E::InvalidEndpoint},
      {"datagram short", raw_frame(4, 7, {0, 0, 0}), E::Truncated},
      {"reset", raw_frame(3, 7, {1}), std::nullopt},
      {"reset two bytes", raw_frame(3, 7, {1, 2}), E::InvalidLength},
      {"pong with payload", raw_frame(7, 7, {1}), E::InvalidLength},
      {"ack 7 bytes", raw_frame(9, 7, Bytes(7, 0)), E::InvalidLength},
      {"fin", raw_frame(10, 7, be64(99)), std::nullopt},
      {"activate 0", raw_frame(11, 1, be64(0)), E::InvalidLength},
      {"activate 3", raw_frame(11, 1, be64(3)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_relay_frame(c.bytes);
    if (c.expect) {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error(), *c.expect) << c.name << ": " << to_string(decoded.error());
    } else {
      EXPECT_TRUE(decoded.ok()) << c.name << ": " << to_string(decoded.error());
    }
  }
}

TEST(RelayFrameDecode, FieldsAreReadAndDataBorrowsTheBuffer) {
  const Bytes open = raw_frame(1, 9, kV4Address);
  auto o = decode_relay_frame(open);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->type, RelayFrameType::Open);
  EXPECT_EQ(o->flow_id, 9u);
  EXPECT_EQ(o->address, SocketAddress::ipv4({127, 0, 0, 1}, 443));

  const Bytes data = raw_frame(8, 9, cat(be64(77), {'a', 'b'}));
  auto d = decode_relay_frame(data);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->offset, 77u);
  ASSERT_EQ(d->data.size(), 2u);
  EXPECT_EQ(d->data.data(), data.data() + 28);
}

TEST(RelayFrameEncode, RoundTripsEveryTypeAndDropsTheScope) {
  const Bytes payload{1, 2, 3};
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  const auto v6_address = SocketAddress::ipv6(v6, 5000, 7);
  const std::vector<RelayFrame> frames = {
      RelayFrame::open(5, SocketAddress::ipv4({10, 0, 0, 1}, 80)),
      RelayFrame::reset(5, 1),
      RelayFrame::datagram(RelayFrameType::ClientDatagram, 5, 8, v6_address, payload),
      RelayFrame::datagram(RelayFrameType::RelayDatagram, 5, 8, v6_address, {}),
      RelayFrame::ping(3),
      RelayFrame::pong(3),
      RelayFrame::stream_data(5, 1000, payload),
      RelayFrame::ack(5, 1003),
      RelayFrame::fin(5, 1003),
      RelayFrame::activate(2),
  };
  for (const auto& frame : frames) {
    auto bytes = encode_relay_frame(frame);
    ASSERT_TRUE(bytes.ok()) << static_cast<int>(frame.type);
    EXPECT_EQ(bytes->size(), kFrameHeaderSize + base::load_be<std::uint32_t>(bytes->data() + 8));
    auto back = decode_relay_frame(*bytes);
    ASSERT_TRUE(back.ok()) << static_cast<int>(frame.type);
    EXPECT_EQ(back->type, frame.type);
    EXPECT_EQ(back->flow_id, frame.flow_id);
    EXPECT_EQ(back->offset, frame.offset);
    EXPECT_EQ(back->generation, frame.generation);
    EXPECT_EQ(back->reason, frame.reason);
    EXPECT_EQ(back->endpoint_id, frame.endpoint_id);
    EXPECT_TRUE(std::equal(back->data.begin(), back->data.end(), frame.data.begin(),
                           frame.data.end()));
    if (frame.address.port != 0) {
      EXPECT_EQ(back->address.ip, frame.address.ip);
      EXPECT_EQ(back->address.port, frame.address.port);
      EXPECT_EQ(back->address.zone, 0u);
    }
  }
}

TEST(RelayFrameEncode, Refusals) {
  const Bytes big(16385, 0);
  const Bytes huge(65508, 0);
  const auto addr = SocketAddress::ipv4({10, 0, 0, 1}, 80);
  struct Case {
    const char* name;
    RelayFrame frame;
    E expect;
  };
  const std::vector<Case> cases = {
      {"flow 0", RelayFrame::ping(0), E::InvalidFlowId},
      {"activate 0", RelayFrame::activate(0), E::InvalidLength},
      {"stream data empty", RelayFrame::stream_data(1, 0, {}), E::PayloadTooLarge},
      {"stream data 16385", RelayFrame::stream_data(1, 0, big), E::PayloadTooLarge},
      {"stream data past 2^64", RelayFrame::stream_data(1, ~0ull, Bytes{1}), E::InvalidLength},
      {"open port 0", RelayFrame::open(1, SocketAddress::ipv4({1, 2, 3, 4}, 0)),
       E::InvalidEndpoint},
      {"datagram endpoint 0",
       RelayFrame::datagram(RelayFrameType::ClientDatagram, 1, 0, addr, {}), E::InvalidEndpoint},
      {"datagram 65508", RelayFrame::datagram(RelayFrameType::ClientDatagram, 1, 2, addr, huge),
       E::PayloadTooLarge},
  };
  for (const auto& c : cases) {
    auto bytes = encode_relay_frame(c.frame);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error(), c.expect) << c.name;
  }
}

// Frames appended one after another to one buffer are each written exactly, behind what the
// buffer held; a refused frame leaves the buffer as it was.
TEST(RelayFrameEncode, AppendsBehindWhatTheBufferHolds) {
  const Bytes piece(kMaxFrameData, 0x5A);
  const Bytes datagram{9, 8};
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0x20;
  v6[15] = 7;
  const auto v6_address = SocketAddress::ipv6(v6, 443, 3);
  const Bytes v6_field = cat(Bytes{6, 0x01, 0xBB}, Bytes(v6.begin(), v6.end()));
  struct Case {
    RelayFrame frame;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {RelayFrame::open(4, v6_address), raw_frame(1, 4, v6_field)},
      {RelayFrame::stream_data(4, 7, piece), raw_frame(8, 4, cat(be64(7), piece))},
      {RelayFrame::datagram(RelayFrameType::ClientDatagram, 4, 2, v6_address, datagram),
       raw_frame(4, 4, cat(cat(be64(2), v6_field), datagram))},
      {RelayFrame::reset(4, 3), raw_frame(3, 4, Bytes{3})},
      {RelayFrame::fin(4, 16391), raw_frame(10, 4, be64(16391))},
  };
  Bytes out{0xEE};
  Bytes expected{0xEE};
  for (const auto& c : cases) {
    ASSERT_TRUE(append_relay_frame(out, c.frame).ok()) << static_cast<int>(c.frame.type);
    expected = cat(expected, c.wire);
    ASSERT_EQ(out, expected) << static_cast<int>(c.frame.type);
    EXPECT_EQ(encode_relay_frame(c.frame).value(), c.wire) << static_cast<int>(c.frame.type);
  }
  const Bytes before = out;
  const Bytes big(kMaxFrameData + 1, 0);
  auto refused = append_relay_frame(out, RelayFrame::stream_data(4, 0, big));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), E::PayloadTooLarge);
  EXPECT_EQ(out, before);
}

// A stream over fixed bytes, handing out at most `chunk` bytes a read.
struct ScriptedStream {
  Bytes bytes;
  std::size_t chunk = 3;
  std::size_t at = 0;
  ByteStreamRead reader() {
    return [this](std::span<std::uint8_t> into) -> base::Result<std::size_t> {
      const std::size_t n = std::min({into.size(), chunk, bytes.size() - at});
      std::copy_n(bytes.begin() + static_cast<long>(at), n, into.begin());
      at += n;
      return n;
    };
  }
};

TEST(RelayFrameRead, TwoFramesThenCleanEnd) {
  const Bytes a = raw_frame(6, 1, {});
  const Bytes b = raw_frame(9, 2, be64(5));
  ScriptedStream s{cat(a, b)};
  auto read = s.reader();
  auto first = read_relay_frame(read);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, a);
  auto second = read_relay_frame(read);
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(**second, b);
  auto end = read_relay_frame(read);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(RelayFrameRead, Refusals) {
  Bytes too_large = raw_frame(6, 1, {});
  too_large[9] = 1;  // length 65536
  const Bytes ping = raw_frame(6, 1, {});
  const Bytes ack = raw_frame(9, 1, be64(1));
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(ping.begin(), ping.begin() + 10),
       std::string(kStreamEndedInFrame)},
      {cat(Bytes{'Q', 'V', 'X', '1'}, Bytes(16, 0)), "invalid frame magic"},
      {too_large, "frame too large"},
      {raw_frame(3, 1, {1, 2}), "bad frame: InvalidLength"},
      {raw_frame(6, 0, {}), "bad frame: InvalidFlowId"},
      {Bytes(ack.begin(), ack.end() - 1),
       std::string(kStreamEndedInFrame)},
  };
  for (const auto& [bytes, text] : cases) {
    ScriptedStream s{bytes};
    auto read = read_relay_frame(s.reader());
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().message, text);
  }
}

RelayHello hello_with_mac_of(std::size_t mac_size) {
  RelayHello hello;
  hello.ticket.mac = std::string(mac_size, 'a');
  hello.nonce = std::string(32, '0');
  return hello;
}

TEST(RelayHelloCodec, WritesCompactBodyInOrderAndBoundsItsSize) {
  auto small = encode_relay_hello(hello_with_mac_of(4));
  ASSERT_TRUE(small.ok());
  const std::string body(small->begin() + 6, small->end());
  EXPECT_EQ(body.rfind("{\"ticket\":{\"claims\":{", 0), 0u);
  EXPECT_NE(body.find("\"mac\":\"aaaa\"},\"hop_index\":0,\"nonce\":\"" + std::string(32, '0') +
                      "\",\"hop_mac\":null}"),
            std::string::npos);
  EXPECT_EQ(base::load_be<std::uint16_t>(small->data() + 4), body.size());
  auto back = decode_relay_hello(*small);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, hello_with_mac_of(4));

  // Size the mac so the body is exactly 4096 bytes, then one more.
  const std::size_t fixed = body.size() - 4;
  auto exact = encode_relay_hello(hello_with_mac_of(4096 - fixed));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 6u + 4096u);
  auto over = encode_relay_hello(hello_with_mac_of(4097 - fixed));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "hello too large");
}

TEST(RelayHelloCodec, AcknowledgementIsExactlyQvok) {
  EXPECT_TRUE(is_hello_acknowledgement(Bytes{'Q', 'V', 'O', 'K'}));
  EXPECT_FALSE(is_hello_acknowledgement(Bytes{'Q', 'V', 'N', 'O'}));
  EXPECT_FALSE(is_hello_acknowledgement(Bytes{'Q', 'V', 'O', 'K', 0}));
}

TEST(PathProbeCodec, OnlyAWellFormedReplyIsOne) {
  const auto request = build_path_probe_request(0x0102030405060708);
  EXPECT_EQ(Bytes(request.begin(), request.end()),
            (Bytes{'Q', 'V', 'P', '1', 1, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(decode_probe_request(request), 0x0102030405060708u);
  ProbeReply reply{42, {}};
  reply.proof[31] = 0xEE;
  const auto bytes = encode_probe_reply(reply);
  auto back = parse_path_probe_reply(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->probe_id, 42u);
  EXPECT_EQ(back->proof, reply.proof);

  const Bytes whole(bytes.begin(), bytes.end());
  EXPECT_FALSE(parse_path_probe_reply(ByteView(whole).first(47)));
  EXPECT_FALSE(parse_path_probe_reply(cat(whole, {0})));
  Bytes typed_request = whole;
  typed_request[5] = 1;
  EXPECT_FALSE(parse_path_probe_reply(typed_request));
  Bytes reserved = whole;
  reserved[7] = 1;
  EXPECT_FALSE(parse_path_probe_reply(reserved));
  EXPECT_FALSE(decode_probe_request(whole));
}

TEST(DestinationResultLayout, ReadsTheFieldsOfA50ByteResult) {
  std::array<std::uint8_t, 12> token{};
  token[0] = 9;
  std::array<std::uint8_t, 32> tag{};
  tag[0] = 7;
  const auto result = encode_destination_result(token, 321, tag);
  auto layout = read_destination_result_layout(result);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->token, token);
  EXPECT_EQ(layout->value, 321);
  EXPECT_EQ(layout->tag, tag);
  const Bytes whole(result.begin(), result.end());
  EXPECT_FALSE(read_destination_result_layout(ByteView(whole).first(49)));
  Bytes bad_magic = whole;
  bad_magic[3] = '2';
  EXPECT_FALSE(read_destination_result_layout(bad_magic));
  EXPECT_EQ(kDestinationResultDomain.size(), 30u);
  EXPECT_EQ(kDestinationResultDomain.back(), '\0');
}

}  // namespace
}  // namespace quorvan::api_types
