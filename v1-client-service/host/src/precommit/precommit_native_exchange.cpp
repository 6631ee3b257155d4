#include "precommit_native_exchange.hpp"

#include "base/try.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "service_failure.hpp"
#include "v1_client_service/native_runtime.hpp"
#include "v1_gen2_control/admission_requests.hpp"
#include "v1_gen2_control/native_precommit_record.hpp"

namespace quorvan::v1_client_service {

namespace {

using Variant = MigrationError::Variant;
using Clock = base::Clock;
namespace gc = v1_gen2_control;
namespace en = quorvan_enrollment;
using namespace std::chrono_literals;

constexpr auto kSampleWait = 250ms;

MigrationError stage_failure(std::string_view tag, const gc::IoError& error) {
  return MigrationError::native(std::string(tag), error.windows_error.value_or(0));
}

// The recovery program's failure as its stage reports it: the check's own detail code, else the
// code of a native failure, else 0xE000 with the failure's variant.
MigrationError recovery_failure(const MigrationError& error, const en::FailureCodeCell& cell) {
  std::uint32_t code = 0;
  if (cell.present) {
    code = cell.code;
  } else if (error.is_native()) {
    code = error.code();
  } else {
    code = 0xE000 | static_cast<std::uint32_t>(error.variant());
  }
  return MigrationError::native("RoutePrecommit.RecoveryImage", code);
}

class Exchange {
 public:
  Exchange(PrecommitEnvironment& environment, const PrecommitWorkerInputs& in)
      : environment_(environment), in_(in) {}

  base::Result<void, MigrationError> run() {
    if (auto parent = parent_unchanged(); !parent.ok()) return parent;
    if (auto anchor = read_installation_anchor(in_.installation); !anchor.ok()) return anchor;
    auto native = start_native_runtime();
    if (!native) return base::fail(identity_failure(native.error()));
    device_ = native.value()->device;
    en::FailureCodeCell cell;
    auto member = en::open_verified_recovery_member(in_.candidate, cell);
    if (!member.ok()) return base::fail(recovery_failure(member.error(), cell));
    member_.emplace(std::move(member).value());
    if (auto standing = still_standing(); !standing.ok()) return standing;

    const auto deadline = Clock::now() + kPrecommitWindow;
    for (;;) {
      if (auto standing = still_standing(); !standing.ok()) return standing;
      if (Clock::now() >= deadline)
        return base::fail(MigrationError::plain(Variant::PendingOperation));
      std::shared_ptr<SampleSlot> slot;
      const auto next = in_.samples->next(Clock::now() + kSampleWait, slot);
      if (next == SampleQueue::Next::closed) return {};
      if (next == SampleQueue::Next::idle) continue;
      auto answer = sample();
      if (!answer.ok()) {
        slot->drop();
        return base::fail(answer.error());
      }
      if (!slot->answer(std::move(answer).value())) return {};
    }
  }

 private:
  // The installing program still runs as the process that started the run.
  base::Result<void, MigrationError> parent_unchanged() {
    auto created = environment_.live_process_creation_time(in_.parent_pid);
    QUORVAN_TRY(created);
    if (created.value() != in_.parent_created) {
      return base::fail(MigrationError::plain(Variant::Binding));
    }
    return {};
  }

  base::Result<void, MigrationError> still_standing() {
    if (auto parent = parent_unchanged(); !parent.ok()) return parent;
    return read_installation_anchor(in_.installation);
  }

  base::Result<void, MigrationError> recovery_unchanged() {
    auto checked = en::recheck_verified_recovery_member(*member_);
    if (!checked.ok()) return base::fail(recovery_failure(checked.error(), en::FailureCodeCell{}));
    return {};
  }

  MigrationError identity_failure(const NativeStartFailure& failure) {
    in_.detail->detail = failure.error;
    auto tag = precommit_stage_tag(failure.operation);
    if (!tag) return MigrationError::plain(Variant::Evidence);
    return MigrationError::native(std::string(*tag), failure.windows_error.value_or(0));
  }

  // One sample answer, between two checks that everything it vouches for still stands.
  base::Result<std::vector<std::uint8_t>, MigrationError> sample() {
    if (auto parent = parent_unchanged(); !parent.ok()) return base::fail(parent.error());
    if (auto recovery = recovery_unchanged(); !recovery.ok()) return base::fail(recovery.error());
    auto record = gc::build_native_precommit_record(*device_);
    if (!record) return base::fail(stage_failure("RoutePrecommit.Sample", record.error()));
    // The driver attests the policy for the verified recovery program, the one image it trusts
    // for this query.
    auto policy = gc::query_installation_policy(device_, in_.installation, member_->program_bytes,
                                                member_->program_sha256);
    if (!policy) return base::fail(stage_failure("RoutePrecommit.InstallationPolicy", policy.error()));
    auto text = write_precommit_sample_record(*record, *policy);
    QUORVAN_TRY(text);
    if (auto recovery = recovery_unchanged(); !recovery.ok()) return base::fail(recovery.error());
    if (auto standing = still_standing(); !standing.ok()) return base::fail(standing.error());
    return std::vector<std::uint8_t>(text.value().begin(), text.value().end());
  }

  PrecommitEnvironment& environment_;
  const PrecommitWorkerInputs& in_;
  std::shared_ptr<gc::NativeDevice> device_;
  std::optional<en::VerifiedRecoveryMember> member_;
};

}  // namespace

base::Result<NativeEvidence, MigrationError> collect_native_evidence(
    const std::shared_ptr<gc::NativeDevice>& device,
    const std::array<std::uint8_t, 16>& installation,
    const quorvan_enrollment::VerifiedRecoveryMember& recovery) {
  if (!device) return native_evidence_unavailable();
  auto record = gc::build_native_precommit_record(*device);
  if (!record) return base::fail(stage_failure("RoutePrecommit.Sample", record.error()));
  auto policy = gc::query_installation_policy(device, installation, recovery.program_bytes,
                                              recovery.program_sha256);
  if (!policy) return base::fail(stage_failure("RoutePrecommit.InstallationPolicy", policy.error()));
  return NativeEvidence{std::vector<std::uint8_t>(record->begin(), record->end()),
                        std::move(policy).value()};
}

base::Result<void, MigrationError> run_precommit_native_exchange(
    PrecommitEnvironment& environment, const PrecommitWorkerInputs& inputs) {
  Exchange exchange(environment, inputs);
  return exchange.run();
}

}  // namespace quorvan::v1_client_service
