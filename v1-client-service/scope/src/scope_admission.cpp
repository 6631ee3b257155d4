#include "v1_client_service/scope_admission.hpp"

#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace {

// The driver asks for the operation to be retried while it still holds the previous route.
constexpr std::uint32_t kErrorRetry = 1237;

class DriverAdmissionSelect final : public NativeAdmissionSelect {
 public:
  explicit DriverAdmissionSelect(std::shared_ptr<v1_gen2_control::NativeDevice> device)
      : device_(std::move(device)) {}
  base::Result<std::uint64_t, ServiceError> select(
      const AdmissionBinding& binding, const std::vector<std::uint8_t>& application_id,
      const std::vector<std::uint8_t>& security_descriptor) override {
    auto selected =
        v1_gen2_control::admission_select(device_, binding, {application_id, security_descriptor});
    if (selected) return *selected;
    return base::fail(admission_service_error(selected.error()));
  }
  base::Result<void, ServiceError> unselect(const AdmissionBinding& binding,
                                            std::uint64_t selection) override {
    v1_gen2_control::AdmissionClient client(device_, binding, selection);
    auto released = v1_gen2_control::admission_unselect(client);
    if (released) return {};
    return base::fail(admission_service_error(released.error()));
  }
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding& binding) override {
    auto listed = v1_gen2_control::enumerate_retired_selections(device_, binding);
    if (listed) return std::move(listed).value();
    return base::fail(ServiceError::of(listed.error()));
  }

 private:
  std::shared_ptr<v1_gen2_control::NativeDevice> device_;
};

bool asks_retry(const ServiceError& error) {
  for (const ErrorKind* link : error.chain()) {
    const auto* io = kind_as<IoError>(link);
    if (io != nullptr && io->windows_error == kErrorRetry) return true;
  }
  return false;
}

ServiceError sibling_failure(const char* text) {
  return with_failure_step(ServiceError::message(text), Gen2FailureStep::sibling_authority);
}

}  // namespace

ServiceError file_error(const platform::FileFailure& failure) {
  if (failure.invalid_input) {
    return ServiceError::of(
        platform::IoError{platform::IoErrorKind::invalid_input, failure.message, std::nullopt});
  }
  auto io = failure.nt_status ? IoError::native(NativeStatus{failure.message, failure.code})
                              : IoError::windows(failure.code);
  return ServiceError::of(std::move(io)).context(failure.message);
}

ServiceError admission_service_error(const v1_gen2_control::AdmissionError& error) {
  ServiceError io = ServiceError::of(error.io);
  if (!error.refusal) return io;
  return ServiceError::of(*error.refusal, std::move(io));
}

std::shared_ptr<NativeAdmissionSelect> driver_admission_select(
    std::shared_ptr<v1_gen2_control::NativeDevice> device) {
  return std::make_shared<DriverAdmissionSelect>(std::move(device));
}

base::Result<void, ServiceError> release_native_admission(const ApplicationAdmission& admission) {
  return admission.dispatcher->unselect(admission.binding, admission.selection);
}

base::Result<VerifiedExecutable, ServiceError> verify_application_executable(
    std::shared_ptr<platform::FencedExecutable> fence) {
  if (!fence) {
    return base::fail(
        with_failure_step(ServiceError::of(FenceBroken{}), Gen2FailureStep::file_validation));
  }
  auto checked = platform::reverify_fenced_executable(*fence);
  if (!checked.ok()) {
    return base::fail(with_failure_step(ServiceError::message(checked.error().message),
                                        Gen2FailureStep::file_validation));
  }
  auto application_id = platform::wfp_app_id_from_executable(fence->canonical);
  if (!application_id) {
    return base::fail(
        with_failure_step(file_error(application_id.error()), Gen2FailureStep::app_id));
  }
  // The identifier must belong to the file that is still fenced.
  auto again = platform::reverify_fenced_executable(*fence);
  if (!again.ok()) {
    return base::fail(with_failure_step(ServiceError::message(again.error().message),
                                        Gen2FailureStep::file_validation));
  }
  return VerifiedExecutable{std::move(fence), std::move(application_id).value()};
}

base::Result<HeldAdmission, ServiceError> admit_application(
    const AdmissionRequest& request, const std::shared_ptr<NativeAdmissionSelect>& dispatcher,
    ApplicationAdmissionTable& table) {
  if (request.sibling) {
    return table.lane.call([&]() -> base::Result<HeldAdmission, ServiceError> {
      auto found = table.entries.find(request.digest);
      if (found == table.entries.end())
        return base::fail(sibling_failure("sibling admission missing"));
      const AdmissionTableEntry& entry = found->second;
      if (entry.owner != request.owner || !entry.admission ||
          entry.admission->binding != request.binding ||
          entry.executable_path != request.executable_path || !entry.live ||
          !entry.live->load()) {
        return base::fail(sibling_failure("sibling admission binding differs"));
      }
      return HeldAdmission{entry.admission, entry.live};
    });
  }

  auto selected =
      dispatcher->select(request.binding, request.application_id, request.security_descriptor);
  if (!selected) {
    ServiceError refusal = selected.error();
    if (asks_retry(refusal)) {
      refusal = ServiceError::of(BarrierPending(refusal.debug()), refusal);
    }
    return base::fail(with_failure_step(refusal, Gen2FailureStep::select_admission));
  }
  auto admission = std::make_shared<const ApplicationAdmission>(
      ApplicationAdmission{dispatcher, request.binding, selected.value()});
  auto live = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> replaced;
  std::shared_ptr<const ApplicationAdmission> replaced_admission;
  table.lane.call([&] {
    auto found = table.entries.find(request.digest);
    const bool keep_newer = found != table.entries.end() && found->second.admission &&
                            found->second.admission->selection >= admission->selection;
    if (keep_newer) return;
    if (found != table.entries.end()) {
      replaced = found->second.live;
      replaced_admission = found->second.admission;
    }
    table.entries.insert_or_assign(
        request.digest,
        AdmissionTableEntry{request.executable_path, request.owner, admission, live});
    // Every holder of the replaced flag sees the old admission retired.
    if (replaced) replaced->store(false);
  });
  return HeldAdmission{std::move(admission), std::move(live), std::move(replaced_admission)};
}

}  // namespace quorvan::v1_client_service
