#pragma once

// A game application's admission at the driver, shared by every scope of its family: the fenced
// executable checked again around the derivation of its native identifier, and one table of the
// admissions held, keyed by application digest, where only the newest selection stays and a
// replaced one is seen retired by every holder of its live flag.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes/executable_identity.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/verified_executable.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace quorvan::v1_client_service {

// What the driver binds an admission to.
using AdmissionBinding = v1_gen2_control::AdmissionBinding;

// The driver's admission select and its release; blocking.
class NativeAdmissionSelect {
 public:
  virtual ~NativeAdmissionSelect() = default;
  // The driver's selection number, or its refusal.
  virtual base::Result<std::uint64_t, ServiceError> select(
      const AdmissionBinding& binding, const std::vector<std::uint8_t>& application_id,
      const std::vector<std::uint8_t>& security_descriptor) = 0;
  // Gives the selection back: the driver stops enforcing the application.
  virtual base::Result<void, ServiceError> unselect(const AdmissionBinding& binding,
                                                    std::uint64_t selection) = 0;
  // The selections the driver still holds for the binding's installation and user.
  virtual base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding& binding) = 0;
};

// A failed admission request as the service reports it: the driver's refusal, when its list
// explains the failure, ahead of the device request's own error.
ServiceError admission_service_error(const v1_gen2_control::AdmissionError& error);

// The select of the driver behind `device`: a refusal its list explains carries the
// `AdmissionRefusal` ahead of the device request's own error.
std::shared_ptr<NativeAdmissionSelect> driver_admission_select(
    std::shared_ptr<v1_gen2_control::NativeDevice> device);

struct ApplicationAdmission {
  std::shared_ptr<NativeAdmissionSelect> dispatcher;
  AdmissionBinding binding;
  std::uint64_t selection = 0;
};

// Blocking: the admission's selection given back through the driver that granted it.
base::Result<void, ServiceError> release_native_admission(const ApplicationAdmission& admission);

struct AdmissionTableEntry {
  std::string executable_path;
  std::shared_ptr<const void> owner;  // compared by identity
  std::shared_ptr<const ApplicationAdmission> admission;
  std::shared_ptr<std::atomic<bool>> live;
};

// The admissions of the service's applications, one per digest. `entries` belongs to `lane`: it
// is read and changed only in the lane's jobs, the admissions' device calls outside them.
struct ApplicationAdmissionTable {
  ScopeLane lane;
  std::map<ApplicationDigest, AdmissionTableEntry> entries;
};

struct HeldAdmission {
  std::shared_ptr<const ApplicationAdmission> admission;
  std::shared_ptr<std::atomic<bool>> live;
  // The admission this one took the table's entry from, which is given up with it.
  std::shared_ptr<const ApplicationAdmission> replaced = {};
};

// A failed file operation as an I/O error (its Win32 code or NTSTATUS) under its message.
ServiceError file_error(const platform::FileFailure& failure);

// Blocking: the fence re-checked before and after its native identifier is derived; failures
// carry file_validation or app_id.
base::Result<VerifiedExecutable, ServiceError> verify_application_executable(
    std::shared_ptr<platform::FencedExecutable> fence);

struct AdmissionRequest {
  bool sibling = false;  // the family already has an admitted member
  ApplicationDigest digest{};
  std::string executable_path;
  std::shared_ptr<const void> owner;
  AdmissionBinding binding;
  std::vector<std::uint8_t> application_id;
  std::vector<std::uint8_t> security_descriptor;
};

// Blocking. A sibling reuses the table's entry ("sibling admission missing", "sibling admission
// binding differs"; sibling_authority) and sends nothing; any other request selects at the driver
// (a refusal with Windows code 1237 is `BarrierPending`; select_admission) and enters the table
// unless it holds a newer selection, the admission it replaces handed back for its retirement.
// The table's lock is never held across the driver request.
base::Result<HeldAdmission, ServiceError> admit_application(
    const AdmissionRequest& request, const std::shared_ptr<NativeAdmissionSelect>& dispatcher,
    ApplicationAdmissionTable& table);

}  // namespace quorvan::v1_client_service
