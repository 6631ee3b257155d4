#include "testing/fixtures/test_relay_gen2.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/big_endian.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

void put_frame(Bytes& out, std::uint8_t kind, std::uint64_t offset, const Bytes& body) {
  const std::size_t at = out.size();
  out.resize(at + 16);
  std::copy_n("G2S1", 4, out.begin() + static_cast<std::ptrdiff_t>(at));
  out[at + 4] = kind;
  base::store_be<std::uint16_t>(out.data() + at + 6, static_cast<std::uint16_t>(body.size()));
  base::store_be<std::uint64_t>(out.data() + at + 8, offset);
  out.insert(out.end(), body.begin(), body.end());
}

struct Upstream {
  Bytes wire;      // what the service sends after the receipt
  Bytes carried;   // the DATA bodies, in order
  Bytes renewal;   // the renewal control's body
};

// About 2 MiB of DATA frames of uneven sizes (so that frames straddle the service's records and
// the relay's reads), a renewal control in their midst, then the service's FIN.
Upstream upstream_frames() {
  Upstream u;
  u.renewal.resize(640);
  for (std::size_t i = 0; i < u.renewal.size(); ++i) u.renewal[i] = static_cast<std::uint8_t>(i * 7);
  std::size_t size = 1;
  for (int i = 0; u.carried.size() < (2u << 20); ++i) {
    size = (size * 7919 + 13) % 16'384 + 1;
    Bytes body(size);
    for (auto& b : body) b = static_cast<std::uint8_t>(u.carried.size() * 31 + (&b - body.data()));
    put_frame(u.wire, 1, u.carried.size(), body);
    u.carried.insert(u.carried.end(), body.begin(), body.end());
    if (i == 40) put_frame(u.wire, 4, 0, u.renewal);
  }
  put_frame(u.wire, 3, u.carried.size(), {});
  return u;
}

struct Client {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream{io, tls};
  tcp::acceptor destination{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket far{io};

  // Opens an endpoint on `relay` to the destination and reads the receipt.
  explicit Client(TestRelayGen2& relay) {
    tls.add_certificate_authority(asio::buffer(relay.ca_pem()));
    tls.set_verify_mode(asio::ssl::verify_peer);
    const Bytes permit(640, 0x5a);
    relay.register_endpoint(permit, api_types::SocketAddress::ipv4(
                                        {127, 0, 0, 1}, destination.local_endpoint().port()));
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
    stream.handshake(asio::ssl::stream_base::client);
    const Bytes open = {'Q', 'V', '2', 'B', 1, 1, 0, 0};
    asio::write(stream, asio::buffer(open));
    asio::write(stream, asio::buffer(permit));
    destination.accept(far);
    Bytes receipt(144);
    asio::read(stream, asio::buffer(receipt));
  }
};

// The relay takes every frame whole however the service's records cut them: each DATA body
// reaches the destination once and in order, the renewal is answered with its digest, and the
// FIN is acknowledged one past the data.
TEST(TestRelayGen2, TakesFramesWholeHoweverRecordsCutThem) {
  const Upstream u = upstream_frames();
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;  // the service's writes, in turn, until the stream ends
  };
  const Case cases[] = {
      {"one write", {u.wire.size()}},
      {"headers and bodies cut", {5, 11, 16, 4093, 17'000, 65'539, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelayGen2 relay;
    Client client(relay);
    std::string arrived;
    boost::system::error_code end;
    std::thread reader([&] {
      std::array<char, 65'536> buffer{};
      for (;;) {
        const auto n = client.far.read_some(asio::buffer(buffer), end);
        if (end) return;
        arrived.append(buffer.data(), n);
      }
    });
    for (std::size_t at = 0, i = 0; at < u.wire.size(); ++i) {
      const std::size_t n = std::min(c.pieces[i % c.pieces.size()], u.wire.size() - at);
      asio::write(client.stream, asio::buffer(u.wire.data() + at, n));
      at += n;
    }
    reader.join();
    EXPECT_EQ(end, asio::error::eof);
    ASSERT_EQ(arrived.size(), u.carried.size());
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), u.carried.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

    // The relay's frames until the FIN's acknowledgement.
    std::uint64_t acknowledged = 0;
    int renewal_answers = 0;
    while (acknowledged != u.carried.size() + 1) {
      std::array<std::uint8_t, 16> header{};
      asio::read(client.stream, asio::buffer(header));
      const auto length = base::load_be<std::uint16_t>(header.data() + 6);
      const auto offset = base::load_be<std::uint64_t>(header.data() + 8);
      Bytes body(length);
      asio::read(client.stream, asio::buffer(body));
      if (header[4] == 5) {
        const auto digest = platform::sha256(std::span<const std::uint8_t>(u.renewal));
        EXPECT_TRUE(std::equal(body.begin(), body.end(), digest.begin(), digest.end()));
        ++renewal_answers;
        continue;
      }
      ASSERT_EQ(header[4], 2);
      EXPECT_GT(offset, acknowledged);
      acknowledged = offset;
    }
    EXPECT_EQ(renewal_answers, 1);
    const auto counters = relay.counters();
    EXPECT_EQ(counters.data_bytes_up, u.carried.size());
    EXPECT_EQ(counters.renewals_acknowledged, 1u);
    EXPECT_EQ(counters.fins_received, 1u);
  }
}

// Frames before a broken one are still carried; the broken one closes the connection.
TEST(TestRelayGen2, ABadFrameAfterGoodOnesClosesTheConnectionAfterTheirData) {
  TestRelayGen2 relay;
  Client client(relay);
  Bytes wire;
  const Bytes body(3000, 0x61);
  put_frame(wire, 1, 0, body);
  put_frame(wire, 1, body.size(), body);
  const std::size_t bad = wire.size();
  put_frame(wire, 1, 2 * body.size(), body);
  wire[bad] = 'X';
  asio::write(client.stream, asio::buffer(wire));
  std::string arrived;
  boost::system::error_code end;
  std::array<char, 65'536> buffer{};
  for (;;) {
    const auto n = client.far.read_some(asio::buffer(buffer), end);
    if (end) break;
    arrived.append(buffer.data(), n);
  }
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(arrived, std::string(2 * body.size(), 'a'));
  EXPECT_EQ(relay.counters().fins_received, 0u);
}

}  // namespace
}  // namespace quorvan::testing
