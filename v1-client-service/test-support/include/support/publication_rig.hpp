#pragma once

// A game's scope published at the scripted fake device, for the tests of the publication and of
// the router that drives it: the driver's admission select as the test scripts it, a session the
// publication accepts, and the publisher over the endpoint rig's listener, with the host port's
// double answering the scopes' asks.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/endpoint_records.hpp"
#include "platform/processes/executable_identity.hpp"
#include "support/gen2_backend.hpp"
#include "testing/required.hpp"
#include "testing/rigs/gen2_endpoint_rig.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/host_port_double.hpp"
#include "v1_client_service/initial_route_plan.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_publication.hpp"

namespace quorvan::v1_client_service::testing_support {

// The game's executable on the rig's machine, which the publication fences and verifies.
inline constexpr char kPublishedGame[] = "C:\\Games\\a.exe";

// The driver's admission select, answering the next selection number or the refusal it is given;
// every unselect is agreed to and recorded.
class ScriptedSelect final : public NativeAdmissionSelect {
 public:
  base::Result<std::uint64_t, ServiceError> select(const AdmissionBinding& binding,
                                                   const std::vector<std::uint8_t>&,
                                                   const std::vector<std::uint8_t>&) override {
    std::lock_guard lock(mutex);
    bindings.push_back(binding);
    if (refusal) return base::fail(*refusal);
    return ++selection;
  }
  base::Result<void, ServiceError> unselect(const AdmissionBinding&,
                                            std::uint64_t number) override {
    std::lock_guard lock(mutex);
    unselected.push_back(number);
    return {};
  }
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding&) override {
    return base::fail(ServiceError::message("not asked here"));
  }
  // The driver's selects and unselects come from the publication's blocking steps, on pool
  // threads the test does not own: a lock, as the driver it stands in for serialises them.
  std::mutex mutex;
  std::vector<AdmissionBinding> bindings;
  std::vector<std::uint64_t> unselected;
  std::optional<ServiceError> refusal;
  std::uint64_t selection = 40;
};

// A session the publication accepts: a live proof, an issued installation and a user SID.
inline std::shared_ptr<LockedAccountSession> publishing_session() {
  auto locked = live_session(std::chrono::minutes(5));
  auto& s = locked->session;
  s.principal_text = "S-1-5-21-11-22-33-1001";
  s.backend_binding.account = "acct_" + std::string(32, 'a');
  s.backend_binding.device = std::string(64, 'b');
  s.backend_binding.generation = 7;
  s.installation_id[0] = 1;
  s.account_id[0] = 0xaa;
  s.generation = 7;
  api_types::Issued record;
  record.schema = 1;
  record.binding = s.backend_binding;
  record.not_before = 0;
  record.expires_at = 4000000000;
  s.issued_installation = std::make_shared<const api_types::Issued>(record);
  s.ticket_clock = [] {
    return v1_data_plane::TicketClockEstimate{
        v1_data_plane::ClockReference::control_plane, 0, 0, 0, 1700000000000, 1700000000000};
  };
  return locked;
}

// The publisher of the rig's controller over its fake device, the rig's listener and the select;
// the plan publishes scope policies at the fake driver's window for an hour.
struct PublicationRig {
  quorvan::testing::EndpointRig rig;
  std::shared_ptr<Gen2Controller> controller = std::make_shared<Gen2Controller>(ControllerInputs{});
  std::shared_ptr<ScriptedSelect> select = std::make_shared<ScriptedSelect>();
  std::shared_ptr<ScopePublisher> publisher = std::make_shared<ScopePublisher>();
  std::shared_ptr<Gen2AccountBackend> owner = std::make_shared<Gen2AccountBackend>();
  ScopePublicationPlan plan;
  // Whether the driver's record of a diverted connection can be had.
  bool records_readable = true;

  PublicationRig() {
    std::filesystem::create_directories(rig.machine.root() / "C" / "Games");
    std::ofstream(rig.machine.root() / "C" / "Games" / "a.exe") << "game";
    owner->session = publishing_session();
    publisher->controller = controller;
    publisher->device = rig.native_device;
    publisher->admission = select;
    publisher->blocking = rig.blocking();
    publisher->host = std::make_shared<HostPortDouble>();
    // The scope's listener is the rig's, which the fake driver diverts the game's connection to.
    publisher->open_listener = [this](const api_types::SocketAddress& asked)
        -> base::Result<ScopeListenerBinding, ServiceError> {
      using quorvan::testing::loopback;
      if (asked != loopback(0)) return base::fail(ServiceError::message("not the IPv4 loopback"));
      ScopeListenerBinding bound;
      bound.address = loopback(rig.listener.local_endpoint().port());
      bound.endpoint = 30;
      bound.nonce = rig.driver->policy().listener_nonce;
      bound.listener = loopback_scope_listener(
          std::shared_ptr<boost::asio::ip::tcp::acceptor>(std::shared_ptr<void>{}, &rig.listener),
          bound.endpoint,
          [this](const api_types::SocketAddress&,
                 const api_types::SocketAddress&) -> base::Result<std::vector<std::uint8_t>> {
            // Without a filtering engine no record is to be had.
            if (!records_readable) return engine_redirect_records()(loopback(0), loopback(0));
            return driver::encode(rig.driver->candidate());
          });
      return bound;
    };
    plan.run_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    plan.target = rig.driver->policy();
    plan.compartment = 5;
    plan.authority.number = 3;
  }

  VerifiedExecutable verified() {
    auto fenced = platform::fence_game_executable(kPublishedGame);
    quorvan::testing::required(fenced);
    auto verified = verify_application_executable(
        std::make_shared<platform::FencedExecutable>(std::move(fenced).value()));
    quorvan::testing::required(verified);
    return std::move(verified).value();
  }

  // One publication on a strand of the rig's runtime, run until it answered.
  base::Result<PublishedScope, ServiceError> publish(ScopePublicationPlan with) {
    std::optional<base::Result<PublishedScope, ServiceError>> out;
    ApplicationPublication request{owner->session, verified(), std::move(with)};
    auto publishing = publish_native_application(publisher, std::move(request));
    boost::asio::co_spawn(
        boost::asio::make_strand(rig.io),
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(publishing)); },
        boost::asio::detached);
    while (!out && rig.io.run_one()) {
    }
    rig.io.restart();
    if (!out) return base::fail(ServiceError::message("publication never answered"));
    return std::move(*out);
  }

  // Runs the runtime until every published scope retired.
  void retire_all() {
    while (publisher->lifecycles.running() > 0 && rig.io.run_one()) {
    }
    rig.io.restart();
  }
};

}  // namespace quorvan::v1_client_service::testing_support
