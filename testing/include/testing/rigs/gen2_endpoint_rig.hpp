#pragma once

// One diverted connection carried end to end for the transport's tests: the scripted fake device
// playing the driver for its redemption, queries and renewals, a loopback listener standing for
// the scope's, a destination on 127.0.0.1, the test relay, and the service's credentials and
// permits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/rigs/fake_device.hpp"
#include "testing/rigs/gen2_endpoint_driver.hpp"
#include "testing/rigs/gen2_permits.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/fixtures/test_ca.hpp"
#include "testing/fixtures/test_relay_gen2.hpp"
#include "v1_gen2_control/native_endpoint_lease.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::testing {

using v1_gen2_tcp::BlockingSpawner;
using v1_gen2_tcp::EndpointOpening;
using v1_gen2_tcp::NativeSideOpened;
using v1_gen2_tcp::PermitSource;
using v1_gen2_tcp::RelayCredentials;

// 127.0.0.1 at `port`.
api_types::SocketAddress loopback(std::uint16_t port);

// Reads until the connection ends: the bytes and how it ended.
boost::asio::awaitable<std::pair<std::string, boost::system::error_code>> drain(
    boost::asio::ip::tcp::socket& socket);

// A destination that takes one connection, echoes what arrived once the service's end of stream
// came, then ends its own side and reads until the service lets go.
boost::asio::awaitable<void> echo_destination(boost::asio::ip::tcp::acceptor& acceptor);

struct EndpointRig {
  EndpointRig();
  // A rig whose exchanges go through `shared_relay`, which outlives it: one rig after another on
  // one relay sees what an earlier exchange left there.
  explicit EndpointRig(TestRelayGen2& shared_relay);
  ~EndpointRig();

  // Standing in for the driver's redirect: the game reaches the listener directly, and the
  // connection is accepted.
  void divert();
  // The redemption of the accepted connection for the fake driver's candidate and policy.
  v1_gen2_control::RedemptionRequest redemption_request() const;
  // Accepts the game's connection, redeems it at the fake driver and opens its native session.
  // False (with the reason in `failure`) when a step fails.
  bool divert_and_redeem();
  // The request that publishes the listener at the fake driver as scope `token` of
  // "\game.exe", with a 20 s grant.
  v1_gen2_control::NativeScopeRequest scope_request(std::uint64_t token = 11) const;
  // The opening for the redeemed connection with a permit of sequence 1.
  EndpointOpening opening();
  // A permit over `record` with the given sequence, valid from now.
  std::vector<std::uint8_t> permit(const std::array<std::uint8_t, 448>& record,
                                   std::uint64_t sequence) const;
  PermitSource permit_source();
  BlockingSpawner blocking();

  test::TemporaryMachine machine;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  boost::asio::ip::tcp::acceptor listener;
  boost::asio::ip::tcp::acceptor destination;
  std::unique_ptr<TestRelayGen2> own_relay;  // none when the relay is shared
  TestRelayGen2& relay;
  std::unique_ptr<FakeEndpointDriver> driver;
  std::unique_ptr<FakeDevice> device;
  std::shared_ptr<v1_gen2_control::NativeDevice> native_device;
  PermitSigner signer;
  TestCertificateAuthority service_ca{"Quorvan Test Service CA"};
  // The service's leaf, which `credentials` present and the permits name.
  IssuedIdentity service;
  RelayCredentials credentials;
  std::shared_ptr<v1_data_plane::TicketClock> clock = std::make_shared<v1_data_plane::TicketClock>();

  boost::asio::ip::tcp::socket game{io};      // the game's own end
  boost::asio::ip::tcp::socket accepted{io};  // the diverted connection as the service holds it
  boost::asio::ip::tcp::socket prepared{io};
  std::optional<NativeSideOpened> native;
  base::StopFlag::Sender caller_stop{false};
  base::StopFlag::Sender socket_stop{false};
  std::uint64_t next_sequence = 2;
  std::string failure;

 private:
  explicit EndpointRig(TestRelayGen2* shared_relay);
};

}  // namespace quorvan::testing
