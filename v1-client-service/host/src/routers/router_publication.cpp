#include "router_publication.hpp"

#include <algorithm>

#include "selection_targets.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace routing = v1_data_plane::routing;

// The driver's 88-byte record of one target, as a target list carries it.
std::vector<std::uint8_t> record_of(const driver::NativeTarget& target) {
  const auto list = driver::encode(driver::Ept1{0, {}, {target}});
  return {list.end() - static_cast<std::ptrdiff_t>(driver::kTargetBytes), list.end()};
}

class OpenedScopePublication final : public routing::NativePublication {
 public:
  OpenedScopePublication(std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened,
                         std::chrono::steady_clock::time_point now,
                         routing::CandidateIdentity identity)
      : opened_(std::move(opened)), now_(now), identity_(std::move(identity)) {}

  base::Status check_live() const override {
    if (opened_->grant_deadline <= now_) {
      return base::fail(v1_gen2_control::native_redemption_error().text);
    }
    return {};
  }
  bool listener_is_v6() const override { return opened_->policy.listening_family == 6; }
  std::uint32_t compartment() const override { return opened_->policy.listening_compartment; }
  std::array<std::uint8_t, 16> default_physical_exit() const override {
    return opened_->policy.target_key;
  }
  std::vector<std::uint8_t> target_record(const routing::DestinationTarget& target) const override {
    auto native = native_target(target);
    native.family = opened_->policy.listening_family;
    native.compartment = opened_->policy.listening_compartment;
    return record_of(native);
  }
  std::vector<std::vector<std::uint8_t>> published_records() const override {
    std::vector<std::vector<std::uint8_t>> records;
    records.reserve(opened_->targets.size());
    for (const auto& target : opened_->targets) records.push_back(record_of(target));
    return records;
  }
  std::vector<std::uint8_t> single_record() const override {
    const auto& policy = opened_->policy;
    return record_of(driver::NativeTarget{policy.target_key, policy.target_address,
                                          policy.target_binding, policy.ingress_address,
                                          policy.ingress_port, policy.listening_family,
                                          policy.listening_compartment});
  }
  base::Result<routing::CandidateIdentity> router_identity() const override {
    return identity_;
  }

 private:
  std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened_;
  std::chrono::steady_clock::time_point now_;
  routing::CandidateIdentity identity_;
};

}  // namespace

std::unique_ptr<routing::NativePublication> opened_scope_publication(
    std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened,
    std::chrono::steady_clock::time_point now, ScopePort& port) {
  auto identity = port.listener_identity(opened->policy);
  return std::make_unique<OpenedScopePublication>(std::move(opened), now, std::move(identity));
}

base::Status set_up_router_selection(routing::RouteSelectionRouter& router,
                                     std::shared_ptr<const v1_gen2_control::OpenedNativeScope> opened,
                                     ScopePort& port) {
  if (!opened || !router.plan) return base::fail("target absent from actual native publication");
  const auto publication = opened_scope_publication(std::move(opened), std::chrono::steady_clock::now(), port);
  auto setup = routing::create_route_selection(*router.plan, *publication, router.clock);
  QUORVAN_TRY(setup);
  routing::take_route_selection(router, std::move(setup).value());
  return {};
}

}  // namespace quorvan::v1_client_service
