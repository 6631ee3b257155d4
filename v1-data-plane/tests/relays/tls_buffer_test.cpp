#include "v1_data_plane/relays/tls_buffer.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include "testing/fixtures/test_ca.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace ssl = boost::asio::ssl;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

TEST(TlsBuffer, RoomKeepsHeldBytesInOrderAcrossMovesAndGrowth) {
  TlsBuffer buffer;
  const auto data = pattern(10'000);
  buffer.append(std::span(data).first(6'000));
  buffer.begin += 5'000;  // taken by the TLS layer
  // Not enough room behind: the 1000 held move to the front, then the buffer grows.
  auto room = buffer.room(9'000);
  ASSERT_GE(room.size(), 9'000u);
  EXPECT_EQ(buffer.begin, 0u);
  std::copy(data.begin() + 6'000, data.end(), room.begin());
  buffer.commit(4'000);
  const auto held = buffer.front();
  EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.end()),
            std::vector<std::uint8_t>(data.begin() + 5'000, data.end()));
  buffer.begin = buffer.end;  // all taken: the next room starts at the front
  EXPECT_EQ(buffer.room(1).data(), buffer.bytes.data());
}

// Two TLS ends joined only through these buffers: each one's output is the other's input.
struct Pair {
  quorvan::testing::TestCertificateAuthority ca{"Buffer CA"};
  ssl::context server_context{ssl::context::tls_server};
  ssl::context client_context{ssl::context::tls_client};
  SSL* server = nullptr;
  SSL* client = nullptr;
  TlsBuffer* server_in = nullptr;
  TlsBuffer* server_out = nullptr;
  TlsBuffer* client_in = nullptr;
  TlsBuffer* client_out = nullptr;

  Pair() {
    auto identity = ca.issue("127.0.0.1", {"127.0.0.1"}, {});
    server_context.use_certificate_chain(boost::asio::buffer(identity.certificate_pem));
    server_context.use_private_key(boost::asio::buffer(identity.private_key_pem),
                                   ssl::context::pem);
    SSL_CTX_set_min_proto_version(server_context.native_handle(), TLS1_3_VERSION);
    client_context.add_certificate_authority(boost::asio::buffer(ca.certificate_pem()));
    client_context.set_verify_mode(ssl::verify_peer);
    server = SSL_new(server_context.native_handle());
    client = SSL_new(client_context.native_handle());
    server_in = use_tls_input_buffer(server);
    server_out = use_tls_output_buffer(server);
    client_in = use_tls_input_buffer(client);
    client_out = use_tls_output_buffer(client);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
  }
  ~Pair() {
    SSL_free(server);
    SSL_free(client);
  }
  // What each end wrote reaches the other, in pieces of at most `piece` bytes.
  void carry(std::size_t piece = 1 << 20) {
    for (auto [from, to] : {std::pair{client_out, server_in}, std::pair{server_out, client_in}}) {
      while (from->held() > 0) {
        const auto n = std::min(piece, from->held());
        to->append(from->front().first(n));
        from->begin += n;
      }
    }
  }
  bool handshake() {
    for (int round = 0; round < 10; ++round) {
      const int c = SSL_do_handshake(client);
      const int s = SSL_do_handshake(server);
      if (c == 1 && s == 1) return true;
      carry();
    }
    return false;
  }
  // Everything `reader` can read now.
  static std::vector<std::uint8_t> read_all(SSL* reader) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
      const int n = SSL_read(reader, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) {
        EXPECT_EQ(SSL_get_error(reader, n), SSL_ERROR_WANT_READ);
        ERR_clear_error();
        return out;
      }
      out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
  }
};

TEST(TlsBuffer, CarriesTheRecordsOfTwoTlsEndsWholeInAnyPieces) {
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{16'400}, std::size_t{5}}) {
    SCOPED_TRACE(piece);
    Pair pair;
    ASSERT_TRUE(pair.handshake());
    // Nothing sent yet: the read asks for more instead of failing.
    EXPECT_TRUE(Pair::read_all(pair.server).empty());
    const auto data = pattern(100'000);
    ASSERT_EQ(SSL_write(pair.client, data.data(), static_cast<int>(data.size())), 100'000);
    pair.carry(piece);
    std::vector<std::uint8_t> got;
    // A small piece may leave a record in part behind each read.
    for (int rounds = 0; got.size() < data.size() && rounds < 3; ++rounds) {
      const auto more = Pair::read_all(pair.server);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(pair.server_in->held(), 0u);
  }
}

// The answer to a key update is written with the next records, ahead of them, into the same
// output: the peer reads both ways on under the new keys.
TEST(TlsBuffer, BothWaysReadOnAfterAKeyUpdate) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_EQ(SSL_key_update(pair.server, SSL_KEY_UPDATE_REQUESTED), 1);
  const auto first = pattern(3'000);
  ASSERT_EQ(SSL_write(pair.server, first.data(), static_cast<int>(first.size())), 3'000);
  pair.carry();
  EXPECT_EQ(Pair::read_all(pair.client), first);
  const auto second = pattern(20'000);
  ASSERT_EQ(SSL_write(pair.client, second.data(), static_cast<int>(second.size())), 20'000);
  pair.carry();
  EXPECT_EQ(Pair::read_all(pair.server), second);
  const auto third = pattern(5'000);
  ASSERT_EQ(SSL_write(pair.server, third.data(), static_cast<int>(third.size())), 5'000);
  pair.carry();
  EXPECT_EQ(Pair::read_all(pair.client), third);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
