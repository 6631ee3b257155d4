#include "quorvan_enrollment/recovery/route_precommit.hpp"

#include <optional>
#include <vector>

#include "platform/security/crypto.hpp"

#include "platform/model/service_api.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_enrollment/recovery/runtime_completion.hpp"
#include "quorvan_migration/plan/guarded_steps.hpp"
#include "quorvan_migration/operations/precommit_outcome.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::quorvan_enrollment {

namespace m = quorvan::migration;

namespace {

using Variant = MigrationError::Variant;

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

// The run once started: the client proved to be the route service's process running the
// installed program, the lease's digest answered, the service's process unchanged.
base::Result<void, MigrationError> prove_started_run(m::PrecommitLease& lease,
                                                     const platform::ServiceHandle& service) {
  auto image = m::installed_route_service_image();
  if (!image.ok()) return base::fail(image.error());
  auto client = m::accept_route_service(lease, service, image.value());
  if (!client.ok()) return base::fail(client.error());
  if (auto proved = m::prove_precommit_lease(lease); !proved.ok()) return proved;
  auto again = m::query_service_process_id(service);
  if (!again.ok()) return base::fail(again.error());
  if (again.value() != client.value()) return base::fail(MigrationError::Binding);
  return {};
}

}  // namespace

base::Result<m::PrecommitLease, MigrationError> start_route_precommit(m::InstallContext& context) {
  m::ProtectedInstallStore& store = *context.store;
  if (auto ready = m::check_precommit_start(context); !ready.ok()) return base::fail(ready.error());

  auto opened = m::open_precommit_lease(store);
  if (!opened.ok()) return base::fail(opened.error());
  std::optional<m::PrecommitLease> lease(std::move(opened.value()));
  auto service = m::open_runtime_service_for_kind(context.service_manager, m::kRouteServiceKind);
  if (!service.ok()) return base::fail(service.error());
  const auto arguments = m::precommit_service_arguments(lease->record());
  if (auto started =
          platform::ServiceApi::start(service.value(), {arguments.begin(), arguments.end()});
      !started.ok()) {
    return base::fail(MigrationError::native("StartServiceW.precommit", started.error().code));
  }

  if (auto proved = prove_started_run(*lease, service.value()); !proved.ok()) {
    // The pipe closes first, so the run loses its server and stops by itself.
    lease.reset();
    return base::fail(m::settle_failed_precommit_start(service.value(), proved.error()));
  }
  if (auto checked = m::check_precommit_reservation(*lease, store); !checked.ok()) {
    m::record_precommit_failure(m::kStageLeaseRecheck, m::migration_error_code(checked.error()));
    return base::fail(pending());
  }
  return std::move(*lease);
}

base::Result<m::NativePrecommitRecord, MigrationError> verify_precommit_observation(
    std::span<const std::uint8_t> reply, const m::Id16& installation, const PolicyImage& image) {
  auto read = m::check_precommit_sample_reply(reply);
  if (!read.ok()) return base::fail(read.error());
  const m::NativePrecommitRecord& native = read->record;
  auto policy = check_installation_policy_record(read->policy, installation, image,
                                                 native.binding_id, native.second_id);
  if (!policy.ok()) return base::fail(policy.error());
  return native;
}

base::Result<m::NativePrecommitRecord, MigrationError> sample_route_precommit(
    m::ProtectedInstallStore& store, m::PrecommitLease& lease) {
  auto reply = m::exchange_precommit_sample(lease, store);
  if (!reply.ok()) return base::fail(reply.error());
  FailureCodeCell unused;  // the signature detail is not reported by a sample
  auto recovery = open_verified_recovery_member(lease.record().binding.candidate, unused);
  if (!recovery.ok()) return base::fail(recovery.error());
  auto native = verify_precommit_observation(reply.value(), lease.record().installation,
                                             recovery_policy_image(recovery.value()));
  if (!native.ok()) return base::fail(native.error());
  if (auto same = recheck_verified_recovery_member(recovery.value()); !same.ok()) {
    return base::fail(same.error());
  }
  if (auto checked = m::check_precommit_reservation(lease, store); !checked.ok()) {
    return base::fail(checked.error());
  }
  return std::move(native.value());
}

base::Result<void, MigrationError> finish_route_precommit(m::PrecommitLease lease) {
  base::Result<void, MigrationError> exchange;
  {
    m::PrecommitLease held(std::move(lease));
    auto reply = m::finish_precommit_exchange(held);
    if (!reply.ok()) {
      exchange = base::fail(reply.error());
    } else if (reply->size() != 1 || reply.value()[0] != 0x00) {
      exchange = base::fail(MigrationError::Evidence);
    }
  }  // the lease is dropped here: the pipe closes before the stop is awaited
  return m::settle_precommit_finish(exchange);
}

base::Result<PrecommitResult, MigrationError> run_precommit_exchange(m::InstallContext& context) {
  auto lease = start_route_precommit(context);
  if (!lease.ok()) return base::fail(lease.error());
  auto record = sample_route_precommit(*context.store, lease.value());
  if (!record.ok()) return base::fail(record.error());
  return PrecommitResult{std::move(lease.value()), std::move(record.value())};
}

m::PairObservation pair_observation_of(const m::NativePrecommitRecord& record, bool pair) {
  m::PairObservation o;
  o.form = 1;
  o.abi = 5;  // the acknowledged binding's kind, which its check requires
  o.binding_id = record.binding_id;
  o.second_id = record.second_id;
  o.marker = record.pbr1.level;
  o.lower_mark = record.lower_mark;
  o.window = record.pbr1.slots;
  o.reserved = record.pbr1.mode;
  o.window_floor = record.pbr1.used;
  o.capabilities = record.binding.flags;
  o.installed_id = record.binding.id;
  o.peer_id = record.ekb1.second_id;
  o.access = record.binding.word;
  // The driver carries the boot witness's identity in its boot answer, as the witness holds it.
  o.boot = record.ekb1.key;
  o.flag1 = o.flag2 = o.flag3 = o.flag4 = o.flag6 = true;
  o.flag5 = pair;
  return o;
}

m::Digest32 handoff_descriptor_digest(const m::NativePrecommitRecord& record) {
  std::vector<std::uint8_t> bound;
  for (const m::Id16* id :
       {&record.binding_id, &record.second_id, &record.binding.scope, &record.ekb1.key}) {
    bound.insert(bound.end(), id->begin(), id->end());
  }
  return platform::sha256(bound);
}

base::Result<InstalledPairObservation, MigrationError> observe_installed_pair(
    m::InstallContext& context, PrecommitResult& precommit, bool pair) {
  if (m::store_busy_or_sealed(*context.store)) return base::fail(MigrationError::Persistence);
  auto record = sample_route_precommit(*context.store, precommit.lease);
  if (!record.ok()) return base::fail(record.error());
  InstalledPairObservation observed;
  observed.observation = pair_observation_of(record.value(), pair);
  observed.handoff_digest = handoff_descriptor_digest(record.value());
  observed.handoff_generation = record->pbr1.slots;
  observed.record = std::move(record.value());
  return observed;
}

base::Result<void, MigrationError> await_precommit_run_exit(PrecommitResult precommit) {
  return finish_route_precommit(std::move(precommit.lease));
}

}  // namespace quorvan::quorvan_enrollment
