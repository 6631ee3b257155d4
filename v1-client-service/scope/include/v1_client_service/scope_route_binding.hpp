#pragma once

// The route a scope's publication is bound to: after the driver granted the publication, every
// target the plan routes by must be one the publication actually named, in the listener's family
// and compartment, and the driver's default must be a target of the plan. The binding is kept in
// the scope's route binding cell for as long as the publication holds.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "driver/native_records.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_client_service {

struct ScopeRouteBinding {
  driver::Id16 native_default{};
  std::vector<driver::NativeTarget> targets;  // as the publication named them, plan order
  std::uint64_t policy = 0;                   // the grant's
  std::uint64_t grant_sequence = 0;
};

// "target absent from actual native publication", "target family/compartment mismatch" (a plan
// target of another family or compartment than the publication's listener), "native default
// absent from plan".
base::Result<ScopeRouteBinding> bind_route_to_publication(
    const std::vector<driver::NativeTarget>& plan_targets,
    const v1_gen2_control::OpenedNativeScope& publication);

// The binding in the scope's cell, replacing what was there: both run in steps of the scope's
// native owner, or once its steps have ended.
void keep_scope_route_binding(Gen2Scope& scope, ScopeRouteBinding binding);
std::shared_ptr<const ScopeRouteBinding> scope_route_binding(Gen2Scope& scope);

}  // namespace quorvan::v1_client_service
