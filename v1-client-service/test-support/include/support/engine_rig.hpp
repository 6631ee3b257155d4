#pragma once

// The driver on a modelled kernel with this process as the route service: the engine hears this
// process's sockets through the classify door, the game is a modelled process, the service is
// enrolled and the game selected; scope 11 is published over a listener the engine opened, and
// the device is served in this process so that the service's own device reaches the driver.

#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver/driver_host.hpp"
#include "driver/endpoint_records.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/processes/executable_identity.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "v1_client_service/scope_publication.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_client_service/scope_tcp_dispatcher.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_client_service::testing_support {

namespace rig = testing::driver_rig;
namespace kernel = platform::kernel;
using namespace driver;

inline constexpr kernel::ProcessId kGamePid = 500;
// The game's image, and its application id as the service builds it when it admits and
// publishes the game: the path lower-cased.
inline constexpr const char* kGameImage = "/games/Alpha/Game.exe";
inline constexpr const char* kGameApp = "/games/alpha/game.exe";

inline api_types::SocketAddress loopback(std::uint16_t port) {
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
  Epw1 policy;  // the published scope's window

  std::string start() {
    if (rig::load(k, machine.root(), driver) != status::STATUS_SUCCESS) return "driver load";
    // Installed under a name with capitals, as the service is: the engine must name its sockets
    // as the service names itself.
    const std::string image = (machine.root() / "QuorvanGen2RouteService.exe").string();
    std::error_code copied;
    std::filesystem::copy_file(machine.root() / "route", image, copied);
    if (copied) return "service image";
    k.processes.start({self, image, rig::service_token(rig::kRouteSid)});
    k.processes.start({kGamePid, kGameImage, {"S-1-5-21-11-22-33-1001", 1, {}, {}}});
    k.work.wait_idle();
    auto served = ProgramSockets::serve(
        k.wfp, [this](std::uint32_t pid, std::uint32_t) { return k.processes.find(pid); });
    if (!served) return "classify door";
    sockets = std::move(served).value();
    auto opened = k.io.open(std::string(kDeviceLinkName), {self});
    if (opened.status != status::STATUS_SUCCESS) return "device open";
    file = opened.file;
    // The service names its own image by the application id rule, as its start does.
    auto app = platform::wfp_app_id_from_executable(image);
    if (!app) return "application id";
    const Esb1 binding{1, 4, std::move(app).value(), rig::service_descriptor(rig::kRouteSid)};
    const auto enrolled =
        rig::request(k, file, function::kServiceBinding, encode(binding), kEak1Bytes, self);
    auto ack = decode_eak1(enrolled.output);
    if (enrolled.status != status::STATUS_SUCCESS || !ack) return "enrollment";
    driver_identity = ack->driver;
    service_identity = ack->service;
    const auto admission = rig::gai1(1, 2, 11, 0, kGameApp);
    if (rig::request(k, file, function::kAdmission, admission, kEak1Bytes, self).status !=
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
    Epp1 p = rig::publication(4, 11, ack->object, driver_identity, service_identity, kGameApp);
    p.policy.listener_nonce = bound.nonce;
    p.policy.listener_endpoint = bound.endpoint;
    p.policy.listening_local_port = bound.address.port;
    if (rig::request(k, file, function::kScopePublish, encode(p), kEak1Bytes, self).status !=
        status::STATUS_SUCCESS) {
      return "publication";
    }
    policy = p.policy;
    return {};
  }

  // The game's TCP socket from `source_port` to 1.1.1.1:443, as the preload library asks about it.
  static platform::ConnectQuery game_socket(std::uint16_t source_port) {
    platform::ConnectQuery q;
    q.family = 4;
    q.protocol = 6;
    q.pid = kGamePid;
    q.uid = 1001;
    q.local_port = source_port;
    q.remote = {1, 1, 1, 1};
    q.remote_port = 443;
    return q;
  }
  platform::ConnectVerdict game_connect(std::uint16_t source_port) {
    return sockets->connect(game_socket(source_port));
  }
};

// The device served in this process over the rig's own opening of it, so that the service's
// native requests reach the driver under the file its scope was published on.
class ServedDevice {
 public:
  ServedDevice(kernel::Kernel& k, kernel::FileId file, kernel::ProcessId pid) {
    auto listening = platform::DeviceListener::listen(std::string(kDeviceName));
    if (!listening) return;
    listener_.emplace(std::move(listening).value());
    thread_ = std::thread([this, &k, file, pid] { serve(k, file, pid); });
  }
  ~ServedDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool serving() const { return listener_.has_value(); }

 private:
  struct Link {
    std::mutex mutex;  // one completion at a time
    std::optional<platform::DeviceConnection> connection;
  };
  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  }
  void serve(kernel::Kernel& k, kernel::FileId file, kernel::ProcessId pid) {
    std::optional<platform::DeviceListener::PendingOpen> pending;
    while (!stop_ && !pending) pending = listener_->next_open(soon());
    if (!pending) return;
    auto link = std::make_shared<Link>();
    link->connection.emplace(platform::DeviceListener::accept(*pending));
    while (!stop_) {
      auto message = link->connection->next(soon());
      if (!message) continue;
      if (std::holds_alternative<platform::DeviceClosed>(*message)) return;
      const auto* request = std::get_if<platform::DeviceRequest>(&*message);
      if (request == nullptr) continue;
      const std::uint64_t id = request->id;
      k.io.device_control(file, {pid}, request->code, request->input, request->output_capacity,
                          [link, id](const kernel::Completion& done) {
                            std::lock_guard guard(link->mutex);
                            link->connection->complete(id, done.status, done.output,
                                                       done.information);
                          });
    }
  }
  std::optional<platform::DeviceListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A scope's listener opened by the engine and published at the driver, the device served in
// this process and the service's own device opened on it and registered.
struct PublishedListener {
  ScopeListenerBinding bound;
  std::unique_ptr<ServedDevice> served;
  std::shared_ptr<v1_gen2_control::NativeDevice> device;
};
// "" or what failed.
inline std::string publish_and_serve(EngineRig& r, boost::asio::io_context& io, PublishedListener& out) {
  auto opened = engine_scope_listener_opener(io.get_executor())(loopback(0));
  if (!opened) return opened.error().display();
  out.bound = std::move(opened).value();
  if (auto published = r.publish(out.bound); !published.empty()) return published;
  out.served = std::make_unique<ServedDevice>(r.k, r.file, r.self);
  if (!out.served->serving()) return "device not served";
  auto device = v1_gen2_control::open_gen2_device();
  if (!device) return device.error().text;
  out.device = std::move(device).value();
  out.device->registration =
      v1_gen2_control::NativeRegistration{r.driver_identity, r.service_identity, 4};
  return "";
}

// Scope 11 as its publication at the modelled driver leaves it: registered, its grant (20 s) held
// through the device the service opens, its listener kept.
struct DriverPublishedScope {
  EngineRig r;
  boost::asio::io_context io;
  PublishedListener listener;
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(11);
  std::uint64_t endpoint = 0;

  std::string start() {
    if (auto failed = r.start(); !failed.empty()) return failed;
    if (auto failed = publish_and_serve(r, io, listener); !failed.empty()) return failed;
    endpoint = listener.bound.endpoint;
    scope->configuration_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    scope->native.native_scope = std::make_shared<int>(1);
    v1_gen2_control::NativeScopeGrant grant;
    grant.scope_token = 11;
    grant.policy = r.policy.policy;
    grant.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    scope->native.grant = native_scope_grant_lease(listener.device, grant);
    scope->native.grant_listener = std::move(listener.bound.listener);
    return {};
  }
};


// The stopped scope retired as its stop path does it: its hold released, then the driver's
// retirement tried on the 100 ms doubling schedule until it is done. Within a second means at
// most four attempts; anything the driver still holds for the scope (a flow, a stream lease, an
// endpoint, a capture) keeps the drain to its 20 s deadline.
struct ScopeRetirementRun {
  std::size_t attempts = 0;
  base::Result<void, ServiceError> last = base::fail(ServiceError::message("not attempted"));
};
inline boost::asio::awaitable<void> retire_published_scope(std::shared_ptr<Gen2Scope> scope,
                                                           v1_gen2_tcp::BlockingSpawner blocking,
                                                           ScopeRetirementRun& run) {
  RetirementSteps steps;
  steps.revoke_fence = [scope]() -> base::Result<void, RetirementFailure> {
    auto released = release_scope_native_hold(*scope);
    if (!released) return base::fail(RetirementFailure{{}, released.error().display()});
    return {};
  };
  steps.retire = [scope, &run]() -> base::Result<void, RetirementFailure> {
    ++run.attempts;
    run.last = retire_scope_native_state(*scope);
    if (!run.last) return base::fail(RetirementFailure{{}, run.last.error().display()});
    return {};
  };
  auto signals = std::make_shared<RetirementSignals>();
  co_await retire_stopped_scope(scope, std::move(steps), signals, std::move(blocking));
}

// This process's open file descriptors.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace quorvan::v1_client_service::testing_support
