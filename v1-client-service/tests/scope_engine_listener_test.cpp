// The running service's scope listener as the driver sees it: bound by the production opener,
// told to the modelled filtering engine through its door, claimed and published at the driver
// by the endpoint the engine named; a selected game's connect redirected to it, and the driver's
// record of that connection read back once, by the listener's process only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "driver/driver_host.hpp"
#include "driver/endpoint_records.hpp"
#include "driver/native_codes.hpp"
#include "platform/classify_wire.hpp"
#include "testing/driver_rig.hpp"
#include "testing/temporary_machine.hpp"
#include "v1_client_service/scope_publication.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace rig = testing::driver_rig;
namespace kernel = platform::kernel;
namespace wire = platform::classify_wire;
using namespace driver;

constexpr kernel::ProcessId kGamePid = 500;

api_types::SocketAddress loopback(std::uint16_t port) {
  return api_types::SocketAddress::ipv4({127, 0, 0, 1}, port);
}

// The driver on a modelled kernel whose engine hears this process's sockets through the door:
// this process is the route service (its own image trusted), the game a modelled process.
struct EngineRig {
  test::TemporaryMachine machine;
  kernel::Kernel k;
  std::unique_ptr<Driver> driver;
  std::unique_ptr<ProgramSockets> sockets;
  kernel::FileId file = 0;
  Id16 driver_identity{}, service_identity{};
  const kernel::ProcessId self = static_cast<kernel::ProcessId>(::getpid());

  std::string start() {
    if (rig::load(k, machine.root(), driver) != status::STATUS_SUCCESS) return "driver load";
    const std::string image = (machine.root() / "route").string();
    k.processes.start({self, image, rig::service_token(rig::kRouteSid)});
    k.processes.start({kGamePid, rig::kGame, {"S-1-5-21-11-22-33-1001", 1, {}, {}}});
    k.work.wait_idle();
    auto served = ProgramSockets::serve(
        k.wfp, [this](std::uint32_t pid, std::uint32_t) { return k.processes.find(pid); });
    if (!served) return "classify door";
    sockets = std::move(served).value();
    auto opened = k.io.open(std::string(kDeviceLinkName), {self});
    if (opened.status != status::STATUS_SUCCESS) return "device open";
    file = opened.file;
    // The service names its own image, as the engine names this process's sockets.
    const Esb1 binding{1, 4, rig::utf16(image), rig::service_descriptor(rig::kRouteSid)};
    const auto enrolled =
        rig::request(k, file, function::kServiceBinding, encode(binding), kEak1Bytes, self);
    auto ack = decode_eak1(enrolled.output);
    if (enrolled.status != status::STATUS_SUCCESS || !ack) return "enrollment";
    driver_identity = ack->driver;
    service_identity = ack->service;
    if (rig::request(k, file, function::kAdmission, rig::gai1(1, 2, 11), kEak1Bytes, self).status !=
        status::STATUS_SUCCESS) {
      return "selection";
    }
    return {};
  }

  // Claims the listener for scope 11 and publishes the scope over it: the first refused step.
  std::string publish(const ScopeListenerBinding& bound) {
    Els1 claim = rig::claim_request(3, 11, bound.endpoint);
    claim.local_port = bound.address.port;
    claim.nonce = bound.nonce;
    const auto claimed =
        rig::request(k, file, function::kListenerLease, encode(claim), kEak1Bytes, self);
    auto ack = decode_eak1(claimed.output);
    if (claimed.status != status::STATUS_SUCCESS || !ack) return "listener claim";
    Epp1 p = rig::publication(4, 11, ack->object, driver_identity, service_identity);
    p.policy.listener_nonce = bound.nonce;
    p.policy.listener_endpoint = bound.endpoint;
    p.policy.listening_local_port = bound.address.port;
    if (rig::request(k, file, function::kScopePublish, encode(p), kEak1Bytes, self).status !=
        status::STATUS_SUCCESS) {
      return "publication";
    }
    return {};
  }

  platform::ConnectVerdict game_connect(std::uint16_t source_port) {
    platform::ConnectQuery q;
    q.pid = kGamePid;
    q.uid = 1001;
    q.local_port = source_port;
    q.remote = {1, 1, 1, 1};
    q.remote_port = 443;
    return sockets->connect(q);
  }
};

TEST(ScopeEngineListener, TheListenerIsPublishedByItsEngineEndpointAndItsRedirectRecordReadOnce) {
  EngineRig r;
  ASSERT_EQ(r.start(), "");
  boost::asio::io_context io;
  auto opened = engine_scope_listener_opener(io.get_executor())(loopback(0));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  ScopeListenerBinding bound = std::move(opened).value();
  EXPECT_NE(bound.address.port, 0);
  EXPECT_NE(bound.nonce, Id16{});
  // The engine knows the listener as this process's socket, under the endpoint it named.
  const auto seen = r.k.wfp.endpoint_by_id(bound.endpoint);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->process_id, r.self);
  EXPECT_EQ(seen->local_port, bound.address.port);
  ASSERT_EQ(r.publish(bound), "");

  // The selected game's connect goes to the listener, and its record names the scope.
  const auto verdict = r.game_connect(50500);
  ASSERT_EQ(verdict.kind, platform::ConnectVerdict::Kind::redirect);
  EXPECT_EQ(verdict.address, (platform::filtering::IpAddress{127, 0, 0, 1}));
  EXPECT_EQ(verdict.port, bound.address.port);
  const auto read = engine_redirect_records();
  // Another peer's record is not this one; another process gets none.
  auto other_peer = read(bound.address, loopback(50501));
  ASSERT_FALSE(other_peer.ok());
  EXPECT_EQ(other_peer.error().message, "connection not redirected by the driver");
  platform::SocketEvent stranger{
      {kGamePid, 1001, 4, 6, {127, 0, 0, 1}, bound.address.port, {127, 0, 0, 1}, 50500},
      wire::kEventRedirectRecord,
      0,
      0};
  EXPECT_FALSE(r.sockets->socket_event(stranger).taken);
  auto record = read(bound.address, loopback(50500));
  ASSERT_TRUE(record.ok()) << record.error().message;
  auto candidate = validate_candidate(*record);
  ASSERT_TRUE(candidate.ok()) << candidate.error().message;
  EXPECT_EQ(candidate->scope, 11u);
  EXPECT_EQ(candidate->listener_endpoint, bound.endpoint);
  EXPECT_EQ(candidate->listener_port, bound.address.port);
  // Where the game was going.
  EXPECT_EQ(candidate->destination_address, (Address{1, 1, 1, 1}));
  EXPECT_EQ(candidate->destination_port, 443);
  // Handed over once.
  auto again = read(bound.address, loopback(50500));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "connection not redirected by the driver");

  // Only the listener's own process closes it; when the listener goes, the engine forgets it.
  stranger.event = wire::kEventClose;
  stranger.endpoint = bound.endpoint;
  EXPECT_FALSE(r.sockets->socket_event(stranger).taken);
  EXPECT_TRUE(r.k.wfp.endpoint_by_id(bound.endpoint).has_value());
  bound.listener.reset();
  EXPECT_FALSE(r.k.wfp.endpoint_by_id(bound.endpoint).has_value());
}

TEST(ScopeEngineListener, WithoutAnEngineNoListenerIsOpenedAndNoRecordRead) {
  test::TemporaryMachine machine;
  boost::asio::io_context io;
  auto opened = engine_scope_listener_opener(io.get_executor())(loopback(0));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().display(),
            "scope listener endpoint not known to the filtering engine: filtering engine not "
            "reachable");
  auto record = engine_redirect_records()(loopback(40000), loopback(50500));
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().message,
            "redirected connection checks unavailable: driver redirect records not readable");
}

}  // namespace
}  // namespace quorvan::v1_client_service
