#include "v1_client_service/scope_route_binding.hpp"

#include <algorithm>
#include <mutex>

namespace quorvan::v1_client_service {

namespace {

// The same relay target, whatever family or compartment each side gives it.
bool same_route_target(const driver::NativeTarget& a, const driver::NativeTarget& b) {
  return a.key == b.key && a.address == b.address && a.binding == b.binding &&
         a.ingress_address == b.ingress_address && a.ingress_port == b.ingress_port;
}

}  // namespace

base::Result<ScopeRouteBinding> bind_route_to_publication(
    const std::vector<driver::NativeTarget>& plan_targets,
    const v1_gen2_control::OpenedNativeScope& publication) {
  const auto& policy = publication.policy;
  ScopeRouteBinding binding;
  for (const auto& planned : plan_targets) {
    auto published = std::find_if(
        publication.targets.begin(), publication.targets.end(),
        [&](const driver::NativeTarget& named) { return same_route_target(named, planned); });
    if (published == publication.targets.end()) {
      return base::fail("target absent from actual native publication");
    }
    // The driver routes a target only in its listener's family and compartment: a plan target
    // of another would be named but never carried.
    if (planned.family != policy.listening_family ||
        planned.compartment != policy.listening_compartment ||
        published->family != policy.listening_family ||
        published->compartment != policy.listening_compartment) {
      return base::fail("target family/compartment mismatch");
    }
    binding.targets.push_back(*published);
  }
  const bool default_planned =
      std::any_of(plan_targets.begin(), plan_targets.end(), [&](const driver::NativeTarget& t) {
        return t.key == policy.target_key && t.address == policy.target_address &&
               t.binding == policy.target_binding && t.ingress_address == policy.ingress_address &&
               t.ingress_port == policy.ingress_port;
      });
  if (!default_planned) return base::fail("native default absent from plan");
  binding.native_default = policy.target_key;
  binding.policy = policy.policy;
  binding.grant_sequence = publication.grant_sequence;
  return binding;
}

void keep_scope_route_binding(Gen2Scope& scope, ScopeRouteBinding binding) {
  auto kept = std::make_shared<const ScopeRouteBinding>(std::move(binding));
  scope.route_binding = std::move(kept);
}

std::shared_ptr<const ScopeRouteBinding> scope_route_binding(Gen2Scope& scope) {
  return scope.route_binding;
}

}  // namespace quorvan::v1_client_service
