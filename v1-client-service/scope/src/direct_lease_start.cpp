#include "v1_client_service/direct_lease_start.hpp"

#include <mutex>

#include "base/try.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_publication.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace quorvan::v1_client_service {

std::shared_ptr<Gen2Scope> direct_lease_scope(const DirectLeaseStart& start) {
  auto& first = *start.first;
  auto scope = std::make_shared<Gen2Scope>(first.number);
  scope->configuration_deadline = first.configuration_deadline;
  scope->account_stop = first.account_stop;
  scope->account_session = first.account_session;
  scope->account_revision = first.account_revision;
  scope->selection = first.selection;
  scope->selection_authority = first.selection_authority;
  scope->application_digest = first.application_digest;
  scope->family_kind = first.family_kind;
  scope->admission = first.admission;
  scope->game_file_fence.send(start.fenced);
  return scope;
}

DirectLeaseMaker driver_direct_lease_maker(
    std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()> device) {
  return [device = std::move(device)](
             const DirectLeaseStart& start) -> base::Result<std::shared_ptr<DirectNativeLease>> {
    auto opened = device ? device() : nullptr;
    if (!opened) return base::fail("Direct lease needs the driver");
    auto admission = std::static_pointer_cast<const ApplicationAdmission>(start.first->admission);
    if (!admission) return base::fail("Direct scope admission absent");
    auto client = std::make_shared<v1_gen2_control::AdmissionClient>(
        std::move(opened), admission->binding, admission->selection);
    return driver_direct_native_lease(std::move(client));
  };
}

namespace {

// The lease's task, which tells its end to whoever drains it; once it ended, the lease is no
// longer the session's to release.
boost::asio::awaitable<void> drained_lease_task(
    DirectLeaseInputs inputs, base::OneShot<bool>::Sender report,
    std::shared_ptr<base::Broadcast<bool>::Sender> finished,
    std::shared_ptr<std::atomic<bool>> active) {
  co_await direct_lease_task(std::move(inputs), std::move(report));
  active->store(false);
  finished->send(true);
}

}  // namespace

std::function<base::Status(DirectLeaseStart)> service_direct_lease_start(
    DirectLeaseMaker make_lease, std::shared_ptr<HostPort> host, bool log_pending_ends,
    std::shared_ptr<Gen2Controller> controller) {
  // The tasks outlive the requests that started them; the set is the start's.
  auto tasks = std::make_shared<ScopeLifecycles>();
  return [tasks, make_lease = std::move(make_lease), host = std::move(host), log_pending_ends,
          controller = std::move(controller)](DirectLeaseStart start) -> base::Status {
    if (!start.executor || !start.blocking || !start.first || !host) {
      return base::fail("Direct lease start incomplete");
    }
    auto lease = make_lease(start);
    QUORVAN_TRY(lease);
    DirectLeaseInputs inputs;
    inputs.scope = direct_lease_scope(start);
    for (const auto& member : start.family) inputs.siblings_retired.push_back(member.retired);
    inputs.lease = std::move(lease).value();
    inputs.selection_authority = start.first->selection_authority;
    inputs.change = start.first->account_revision;
    inputs.pending = start.pending;
    inputs.log_pending_ends = log_pending_ends;
    inputs.blocking = start.blocking;
    inputs.host = host;
    auto executor = start.executor;
    auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
    NativeLeaseEntry held{start.session, [lease = inputs.lease] { return lease->release(); }};
    auto active = held.active;
    if (controller) {
      // Waited for, never aborted: a lease cut off at a wait would stay with the driver.
      controller->spawn_controller_task(ControllerTask{finished->subscribe(), {}});
      // The session's retirement releases it too, whatever the task is waiting for.
      controller->add_native_lease(std::move(held));
    }
    tasks->spawn(executor, drained_lease_task(std::move(inputs), std::move(start.report),
                                              std::move(finished), std::move(active)));
    return {};
  };
}

}  // namespace quorvan::v1_client_service
