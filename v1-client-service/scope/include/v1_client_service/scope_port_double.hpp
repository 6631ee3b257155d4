#pragma once

// A stand-in for the scope wing's port in the tests of the wings that ask it: it answers what
// the test set and counts what it was asked, reaching no driver and no backend.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

class ScopePortDouble final : public ScopePort {
 public:
  // What every sample answers.
  std::vector<FamilySample> families;
  // What every ask for endpoint permits is given.
  v1_gen2_tcp::PermitSource permits;

  std::size_t samples_taken = 0;
  // The scopes whose UDP sample was refreshed, with whether it was forced, in call order.
  std::vector<std::pair<Gen2Scope*, bool>> refreshed;
  std::size_t permits_asked = 0;
  // What every diagnostics read answers, and how many were asked.
  base::Result<ScopeDiagnosticRead> diagnostics =
      base::fail(std::string("diagnostic application not owned"));
  std::size_t diagnostics_read = 0;
  // What every opening of a registry answers, and the budgets they were opened with.
  std::shared_ptr<ScopeRegistry> registry;
  std::vector<std::chrono::milliseconds> registries_opened;

  boost::asio::awaitable<std::vector<FamilySample>> sample_families(
      ApplicationEnrollment&, std::shared_ptr<LockedAccountSession>, ScopeStatusReader) override {
    ++samples_taken;
    co_return families;
  }
  void refresh_udp_sample(Gen2Scope& scope, bool force) override {
    refreshed.emplace_back(&scope, force);
  }
  v1_gen2_tcp::PermitSource endpoint_permits(const Gen2AccountBackend&) override {
    ++permits_asked;
    return permits;
  }
  boost::asio::awaitable<base::Result<ScopeDiagnosticRead>> read_diagnostics(
      ScopeRegistry*, const api_types::V1Gen2DiagnosticRequest&,
      std::shared_ptr<LockedAccountSession>, std::shared_ptr<v1_gen2_control::NativeDevice>,
      BlockingSpawner) override {
    ++diagnostics_read;
    co_return diagnostics;
  }
  std::shared_ptr<ScopeRegistry> open_registry(BlockingSpawner,
                                               std::chrono::milliseconds budget) override {
    registries_opened.push_back(budget);
    return registry;
  }
};

}  // namespace quorvan::v1_client_service
