#include "v1_client_service/gen2_controller.hpp"

#include <limits>
#include <utility>

#include "controller_parts.hpp"
#include "v1_client_service/direct_lease_start.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_publication.hpp"
#include "v1_client_service/scope_session_retirement.hpp"
#include "v1_client_service/selection_retirement.hpp"
#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

Gen2Controller::Gen2Controller(ControllerInputs inputs)
    : inputs_(std::move(inputs)),
      admissions_(std::make_shared<ApplicationAdmissionTable>()),
      enrollment_(std::make_shared<ApplicationEnrollment>()) {
  if (!inputs_.report_unretired) {
    inputs_.report_unretired = [](const ScopeRetirementRecord& record) {
      log_scope_retirement(record, "");
    };
  }
  parts_ = std::make_unique<ControllerParts>(inputs_);
}

Gen2Controller::~Gen2Controller() = default;

void Gen2Controller::register_scope(RegisteredScope scope) {
  parts_->scopes.register_scope(std::move(scope));
}

void Gen2Controller::add_application_key(const ControllerKey& key) {
  parts_->keys.add(key);
}

void Gen2Controller::add_retiring_scope(RegisteredScope scope) {
  parts_->scopes.add_retiring(std::move(scope));
}

void Gen2Controller::add_retirement(base::Broadcast<bool>::Receiver done) {
  parts_->tasks.add_retirement(std::move(done));
}

void Gen2Controller::add_session_item(SessionItem item) {
  parts_->sessions.add_item(std::move(item));
}

void Gen2Controller::add_native_lease(NativeLeaseEntry lease) {
  parts_->sessions.add_native_lease(std::move(lease));
}

std::vector<NativeLeaseEntry> Gen2Controller::take_native_leases(
    const std::shared_ptr<LockedAccountSession>& session) {
  return parts_->sessions.take_native_leases(session);
}

SessionStopWork Gen2Controller::begin_session_stop(
    const std::shared_ptr<LockedAccountSession>& session,
    base::Broadcast<bool>::Receiver completion) {
  return parts_->sessions.begin_stop(session, std::move(completion));
}

base::Broadcast<bool>::Receiver Gen2Controller::stop_account_session(
    const std::shared_ptr<LockedAccountSession>& session) {
  return parts_->sessions.stop(session);
}

std::vector<RegisteredScope> Gen2Controller::scopes_of_session(
    const std::shared_ptr<LockedAccountSession>& session) {
  return parts_->scopes.of_session(session);
}

void Gen2Controller::stop_scopes_of_session(const std::shared_ptr<LockedAccountSession>& session) {
  parts_->sessions.stop_scopes(session, *admissions_);
}

std::vector<RegisteredScope> Gen2Controller::scopes_of_session_for_keys(
    const std::set<std::array<std::uint8_t, 32>>& keys,
    const std::shared_ptr<LockedAccountSession>& session) {
  if (!session) return {};
  return parts_->scopes.of_session_for_keys(keys, session);
}

std::vector<RegisteredScope> Gen2Controller::live_scopes_of_application(
    const ControllerKey& application) {
  auto scopes = parts_->scopes.of_application(application);
  std::erase_if(scopes, [](const RegisteredScope& entry) {
    return !entry.scope || scope_stopping(*entry.scope) || scope_has_retired(entry);
  });
  return scopes;
}

void Gen2Controller::name_scope_game(std::uint64_t number, ScopeGameName name) {
  parts_->scopes.name_game(number, std::move(name));
}

bool Gen2Controller::forget_retired_scope(std::uint64_t number) {
  return parts_->scopes.forget_retired(number);
}

std::vector<RegisteredScope> Gen2Controller::waiting_scopes_of_session_for_key(
    const std::array<std::uint8_t, 32>& key, const std::shared_ptr<LockedAccountSession>& session) {
  return parts_->scopes.waiting_of_session_for_key(key, session);
}

void Gen2Controller::prune_scope_wait_queue(std::chrono::steady_clock::time_point now) {
  parts_->scopes.prune_wait_queue(now);
}

void Gen2Controller::stop_session_scopes_for_keys(
    const std::set<std::array<std::uint8_t, 32>>& keys,
    const std::shared_ptr<LockedAccountSession>& session) {
  // Asked outside the controller's lanes.
  for (auto& entry : scopes_of_session_for_keys(keys, session)) request_scope_stop(*entry.scope);
}

std::shared_ptr<const DigestBinding> Gen2Controller::find_digest_entry(
    const std::array<std::uint8_t, 32>& digest) {
  return parts_->bindings.find(digest);
}

base::Result<base::Broadcast<bool>::Receiver> Gen2Controller::start_session_binding_task(
    const std::shared_ptr<LockedAccountSession>& session) {
  return parts_->bindings.start_task(session, *admissions_);
}

void Gen2Controller::spawn_controller_task(ControllerTask task) {
  parts_->tasks.spawn(std::move(task));
}

bool Gen2Controller::shutting_down() const {
  return parts_->shutdown.started();
}

std::uint64_t Gen2Controller::summarize_controller_activity() {
  std::uint64_t total = 0;
  for (std::uint64_t count :
       {std::uint64_t{parts_->scopes.count()}, std::uint64_t{parts_->keys.count()},
        parts_->tasks.count_unfinished(), activity_->load(), parts_->scopes.count_pending()}) {
    total = saturating_add(total, count);
  }
  return total;
}

std::uint64_t Gen2Controller::count_pending_scopes() {
  return parts_->scopes.count_pending();
}

std::size_t Gen2Controller::registered_scope_count() {
  return parts_->scopes.count();
}

std::vector<RegisteredScope> Gen2Controller::registered_scopes() {
  return parts_->scopes.registered();
}

std::shared_ptr<KeySlot> Gen2Controller::obtain_key_slot(const ControllerKey& key,
                                                         std::set<std::string> names) {
  return parts_->keys.obtain_slot(key, std::move(names));
}

void Gen2Controller::shut_down_controller() {
  parts_->shutdown.run(*admissions_, *gate_);
}

void Gen2Controller::take_driver_options(bool retiring_owner_detail, bool release_tolerant) {
  enrollment_->retiring_owner_detail = retiring_owner_detail;
  enrollment_->release_tolerant = release_tolerant;
}

std::optional<NativeObservationPermit> Gen2Controller::try_observation_permit() {
  if (!gate_->acquire().ok()) return std::nullopt;
  return NativeObservationPermit(gate_);
}

std::shared_ptr<ScopePublisher> Gen2Controller::open_publisher(
    std::shared_ptr<v1_gen2_control::NativeDevice> device, boost::asio::any_io_executor listeners,
    BlockingSpawner blocking, std::shared_ptr<HostPort> host) {
  auto publisher = std::make_shared<ScopePublisher>();
  publisher->controller = shared_from_this();
  publisher->admission = driver_admission_select(device);
  publisher->device = std::move(device);
  publisher->open_listener = engine_scope_listener_opener(std::move(listeners));
  publisher->blocking = std::move(blocking);
  publisher->host = std::move(host);
  return publisher;
}

std::function<base::Status(DirectLeaseStart)> Gen2Controller::start_direct_leases(
    std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()> device,
    std::shared_ptr<HostPort> host) {
  return service_direct_lease_start(driver_direct_lease_maker(std::move(device)), std::move(host),
                                    false, shared_from_this());
}

base::Broadcast<std::optional<bool>>::Receiver Gen2Controller::retire_account_session(
    const std::shared_ptr<LockedAccountSession>& session, BlockingSpawner blocking,
    const SessionTaskStarter& start) {
  return v1_client_service::retire_account_session(shared_from_this(), session,
                                                   std::move(blocking), start);
}

boost::asio::awaitable<void> Gen2Controller::stop_entry_scopes(
    std::shared_ptr<LockedAccountSession> owner, std::set<ControllerKey> keys) {
  return stop_entry_scopes_task(shared_from_this(), std::move(owner), std::move(keys));
}

}  // namespace quorvan::v1_client_service
