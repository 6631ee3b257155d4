// A service program for tests: serves the product's service names, reports running at once and
// stops when it is told to. Tests install it under the program names the registrations carry.
// While the machine root holds "test-service.stop-at-once" it reports stopped as soon as it
// started, as a service that fails at once would, with the service-specific exit code the file
// holds (1 when it holds none). While it holds "test-service.runtime-scopes"
// (a number), the route service serves the runtime pipe over the machine's install store with
// the service's own request handling, reporting that many live scopes. As the updater it takes
// the controls 128 to 130 and answers 128 (check now) with a finished check in "status.json":
// idle, nothing to offer, checked at that moment. As the Install Resume service, while the
// machine root holds "test-service.install-challenge", it serves one installation challenge to
// the account it runs as, writes "ok <record>" or the refusal to "install-resume.result", and
// reports stopped. As an earlier edition's route service, "QuorvanKestrinTestRoute", it runs
// from that edition's folder; any service told to stop first registers the service that
// "test-service.<name>.on-stop" names, when the machine root holds that file. While it holds
// "test-service.linger-after-stop" (milliseconds), a service stopped on request keeps its
// process that long after reporting stopped, as a process on its way out does.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/named_pipe.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_enrollment/enrollment/install_authorization.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "quorvan_update/update_status.hpp"
#include "quorvan_update/updates_folder.hpp"
#include "testing/machine/service_stop.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/runtime_pipe.hpp"

namespace {

namespace p = quorvan::platform;
namespace mg = quorvan::migration;
namespace cs = quorvan::v1_client_service;
namespace qu = quorvan::quorvan_update;
namespace qe = quorvan::quorvan_enrollment;
using quorvan::testing::ServiceStop;
using quorvan::testing::ServiceStopOptions;
using namespace std::chrono_literals;

// The runtime pipe, served one client at a time until `stop`; a stop wakes the waiting connect
// with a client of its own.
class RuntimePipeService {
 public:
  static std::optional<std::uint64_t> scopes(const std::filesystem::path& root) {
    std::ifstream in(root / "test-service.runtime-scopes");
    std::uint64_t n = 0;
    if (!(in >> n)) return std::nullopt;
    return n;
  }

  RuntimePipeService(std::uint64_t scopes) : scopes_(scopes) {
    auto reading = mg::read_install_store();
    auto snapshot = mg::open_protected_install_store();
    auto pipe = cs::create_runtime_pipe_instance(true);
    if (!reading.ok() || !snapshot.ok() || !pipe.ok()) return;
    snapshot_.emplace(std::move(snapshot.value()));
    context_.installation = reading->installation;
    const auto& j = reading->current;
    context_.binding = {j.transaction, j.sequence, j.boot, j.candidate};
    context_.live_scopes = [this] { return scopes_; };
    context_.verify_store = [this] { return mg::verify_store_file_identities(*snapshot_); };
    context_.observation_permit = [gate = gate_]() -> std::optional<cs::NativeObservationPermit> {
      if (!gate->acquire().ok()) return std::nullopt;
      return cs::NativeObservationPermit(gate);
    };
    context_.collect_native = cs::native_evidence_unavailable;
    // The stand-in runs on machine roots laid out without the recovery program, so it has none
    // to hold; the route service's own answer re-checks the one it opened.
    context_.recheck_recovery = [] { return quorvan::base::Result<void, mg::MigrationError>{}; };
    pipe_.emplace(std::move(pipe.value()));
    thread_ = std::thread([this] { run(); });
  }
  ~RuntimePipeService() {
    if (!thread_.joinable()) return;
    stop_ = true;
    (void)p::NamedPipeClient::open(cs::kRuntimePipeName, 0xC0000000,
                                   std::chrono::steady_clock::now() + 5s);
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      auto connected = pipe_->connect(std::chrono::steady_clock::now() + 24h);
      if (!connected.ok() && connected.error() != p::pipe_error::kPipeConnected) {
        if (connected.error() == p::pipe_error::kSemTimeout) continue;
        return;
      }
      if (!stop_) (void)cs::serve_runtime_completion_request(*pipe_, context_);
      pipe_->disconnect();
    }
  }

  std::uint64_t scopes_;
  std::atomic<bool> stop_{false};
  std::optional<mg::ProtectedStoreSnapshot> snapshot_;
  std::shared_ptr<cs::NativeObservationGate> gate_ = std::make_shared<cs::NativeObservationGate>();
  std::optional<p::NamedPipeServer> pipe_;
  cs::RuntimeCompletionContext context_;
  std::thread thread_;
};

// The check the updater stand-in reports: idle, this release installed, checked now.
void report_finished_check() {
  auto updates = qu::updates_dir();
  if (!updates.ok()) return;
  std::error_code ec;
  std::filesystem::create_directories(updates.value(), ec);
  qu::Status status;
  status.installed = "1.0.0";
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  status.checked_at =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  (void)qu::write_status(updates.value(), status);
}

// One challenge on the install-authorization pipe, answered by a client of this account.
std::string serve_install_challenge() {
  const auto user = p::account_sid_for_uid(::geteuid());
  auto pipe = qe::create_install_authorization_pipe(user);
  if (!pipe.ok()) return "no pipe";
  mg::InstallationChallenge challenge;
  challenge.schema = 1;
  challenge.installation.fill(1);
  challenge.transaction.fill(2);
  challenge.candidate.fill(3);
  challenge.boot.fill(4);
  challenge.nonce.fill(5);
  auto served = qe::serve_install_authorization(*pipe, 20s, user, challenge);
  return served.ok() ? "ok " + served->text() : served.error().debug();
}

// Told to stop, the service named in "test-service.<name>.on-stop" is registered with this
// service's own registration first, as a machine that changes while it is being looked at.
void register_on_stop(const std::filesystem::path& root, const std::string& name) {
  std::ifstream in(root / ("test-service." + name + ".on-stop"));
  std::string other;
  if (!(in >> other)) return;
  auto manager = p::ServiceManagerClient::open();
  if (!manager.ok()) return;
  auto own = manager->query_service_config(name);
  if (own.ok()) (void)manager->create_service(other, own.value());
}

void serve(const std::string& name) {
  ServiceStopOptions options;
  if (name == "QuorvanUpdate") {
    options.other_controls = [](std::uint32_t control) -> std::optional<std::uint32_t> {
      if (control < 128 || control > 130) return std::nullopt;
      if (control == 128) report_finished_check();
      return p::win32::kSuccess;
    };
  }
  auto stop = ServiceStop::take(name, std::move(options));
  if (!stop) return;
  const char* root = std::getenv("QUORVAN_MACHINE_ROOT");
  std::error_code ec;
  if (root != nullptr &&
      std::filesystem::exists(std::filesystem::path(root) / "test-service.stop-at-once", ec)) {
    std::uint32_t code = 1;
    std::ifstream in(std::filesystem::path(root) / "test-service.stop-at-once");
    if (!(in >> code)) code = 1;
    stop->report_stopped(p::win32::kServiceSpecificError, code);
    return;
  }
  if (name == "QuorvanInstallResume") {
    stop->report_running();
    const std::string result = serve_install_challenge();
    std::ofstream(std::filesystem::path(root) / "install-resume.result") << result;
    stop->report_stopped();
    return;
  }
  std::optional<RuntimePipeService> runtime;
  if (root != nullptr && name == "QuorvanGen2RouteService") {
    if (auto scopes = RuntimePipeService::scopes(root)) runtime.emplace(*scopes);
  }
  stop->report_running();
  stop->wait();
  runtime.reset();
  if (root != nullptr) register_on_stop(std::filesystem::path(root), name);
  stop->report_stopped();
  if (root != nullptr) {
    std::ifstream linger(std::filesystem::path(root) / "test-service.linger-after-stop");
    if (unsigned ms = 0; linger >> ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace

int main() {
  std::vector<p::ServiceTableEntry> table;
  // The product's services and drivers, and one foreign driver's name (a product image loaded
  // under another name is what the fresh-machine check must still find).
  for (const char* name : {"QuorvanGen2RouteService", "QuorvanProtectionRecovery", "QuorvanUpdate",
                           "QuorvanWfpV1Gen2", "QuorvanWfpV1Dev", "QuorvanAdmissionReclaim",
                           "ForeignFilter", "QuorvanKestrinTestRoute"}) {
    table.push_back({name, [name](std::vector<std::string>) { serve(name); }});
  }
  // The Install Resume service only on a root that asks for its challenge.
  const char* root = std::getenv("QUORVAN_MACHINE_ROOT");
  std::error_code ec;
  if (root != nullptr &&
      std::filesystem::exists(std::filesystem::path(root) / "test-service.install-challenge", ec)) {
    table.push_back({"QuorvanInstallResume",
                     [](std::vector<std::string>) { serve("QuorvanInstallResume"); }});
  }
  auto served = p::start_service_ctrl_dispatcher(table);
  return served.ok() ? 0 : 1;
}
