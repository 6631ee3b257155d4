#pragma once

// The driver's selections as a test scripts them, for the tests of what gives selections up:
// a driver whose unselects take scripted answers, scopes whose retirement the test sends, and
// the controller's admission table entered and read under its lane.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_admission.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service::testing_support {

using Unselect = base::Result<void, ServiceError>;

// Each unselect takes the next answer (success once they run out) and records what was asked and
// whether every watched scope had retired by then; nothing is selected here.
class ScriptedAdmissionDriver final : public NativeAdmissionSelect {
 public:
  std::deque<Unselect> answers;
  std::vector<std::uint64_t> unselected;
  std::vector<base::Broadcast<bool>::Receiver> watched;
  std::vector<bool> scopes_retired_at_unselect;
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> listing =
      std::vector<v1_gen2_control::RetiredSelection>{};

  base::Result<std::uint64_t, ServiceError> select(const AdmissionBinding&,
                                                   const std::vector<std::uint8_t>&,
                                                   const std::vector<std::uint8_t>&) override {
    return base::fail(ServiceError::message("not asked here"));
  }
  Unselect unselect(const AdmissionBinding&, std::uint64_t selection) override {
    unselected.push_back(selection);
    bool retired = true;
    for (auto& w : watched) retired = retired && w.borrow();
    scopes_retired_at_unselect.push_back(retired);
    if (answers.empty()) return {};
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding&) override {
    return listing;
  }
};

// A scope and the sender of its retirement.
struct RetiringScope {
  explicit RetiringScope(std::uint64_t number) : scope(std::make_shared<Gen2Scope>(number)) {}
  std::shared_ptr<Gen2Scope> scope;
  base::Broadcast<bool>::Sender retired{false};
};

inline std::shared_ptr<const ApplicationAdmission> admission_of(
    const std::shared_ptr<NativeAdmissionSelect>& driver, std::uint64_t selection) {
  return std::make_shared<const ApplicationAdmission>(
      ApplicationAdmission{driver, AdmissionBinding{}, selection});
}

// `admission` as the controller's table holds the application `key`'s selection for `owner`.
inline void enter_admission(Gen2Controller& controller, std::uint8_t key,
                            std::shared_ptr<const ApplicationAdmission> admission,
                            std::shared_ptr<const void> owner = nullptr) {
  auto& table = controller.application_admissions();
  table.lane.call([&] {
    table.entries[ApplicationDigest{key}] =
        AdmissionTableEntry{"C:\\game.exe", std::move(owner), std::move(admission),
                            std::make_shared<std::atomic<bool>>(true)};
  });
}

inline bool admission_in_table(Gen2Controller& controller, std::uint8_t key) {
  auto& table = controller.application_admissions();
  return table.lane.call([&] { return table.entries.contains(ApplicationDigest{key}); });
}

}  // namespace quorvan::v1_client_service::testing_support
