#include "v1_client_service/scope_port.hpp"

#include <utility>

#include "scope_endpoint_permits.hpp"
#include "scope_join.hpp"
#include "scope_udp_native.hpp"
#include "v1_client_service/initial_route_plan.hpp"

namespace quorvan::v1_client_service {

namespace {

// The port over the wing's own routines: the controller's join step over the driver's status
// reads, the UDP native sample and the backend's endpoint permits.
class ScopeWingPort final : public ScopePort {
 public:
  boost::asio::awaitable<std::vector<FamilySample>> sample_families(
      ApplicationEnrollment& enrollment, std::shared_ptr<LockedAccountSession> owner,
      ScopeStatusReader reader) override {
    std::vector<FamilyJoinEntry<FamilyNativeStatus>> joined;
    // Each family task holds its own reader: a join given up at its limit leaves its tasks to
    // end at their next wait.
    auto family_task = [reader](const std::vector<std::shared_ptr<Gen2Scope>>& family) {
      return gather_family_native_status(family, family.front()->application_digest, reader);
    };
    auto join = run_controller_join_step<FamilyNativeStatus>(enrollment, std::move(owner),
                                                             family_task, joined);
    co_await std::move(join);
    std::vector<FamilySample> samples;
    samples.reserve(joined.size());
    for (auto& entry : joined) {
      FamilySample sample{entry.digest, std::nullopt};
      auto* read = std::get_if<base::Result<FamilyNativeStatus, ServiceError>>(&entry.result);
      if (read != nullptr && read->ok()) sample.status = std::move(*read).value();
      samples.push_back(std::move(sample));
    }
    co_return samples;
  }

  void refresh_udp_sample(Gen2Scope& scope, bool force) override {
    refresh_native_udp_sample(scope, force);
  }

  v1_gen2_tcp::PermitSource endpoint_permits(const Gen2AccountBackend& account) override {
    return backend_endpoint_permits(account);
  }
};

}  // namespace

std::shared_ptr<ScopePort> scope_wing_port() {
  return std::make_shared<ScopeWingPort>();
}

}  // namespace quorvan::v1_client_service
