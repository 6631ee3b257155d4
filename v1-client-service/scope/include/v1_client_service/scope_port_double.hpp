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
  // What every read of a sample tree answers, and the applications of the trees read, in call
  // order: their deadlines, whether they are current, their fresh UDP routes.
  base::Result<std::chrono::nanoseconds, ServiceError> tree_deadline =
      base::fail(ServiceError::message("scope stopped after native status sample"));
  bool tree_current = false;
  std::vector<UdpRemoteSummary> tree_routes;
  std::vector<ApplicationDigest> deadlines_read;
  std::vector<ApplicationDigest> currents_read;
  std::vector<ApplicationDigest> routes_read;
  // The scopes whose UDP sample was refreshed, with whether it was forced, in call order.
  std::vector<std::pair<Gen2Scope*, bool>> refreshed;
  std::size_t permits_asked = 0;
  // What every diagnostics read answers, and how many were asked.
  base::Result<ScopeDiagnosticRead> diagnostics =
      base::fail(std::string("diagnostic application not owned"));
  std::size_t diagnostics_read = 0;
  // What each Direct step answers, and what the steps were asked: the families checked and
  // stopped (by size), the executables asked and fenced, the rechecks.
  base::Status direct_family;
  base::Result<SelectionExecutable> direct_executable_found =
      base::fail(std::string("Direct requires a fresh verified selection"));
  std::string direct_fence_failure = "Direct application path";
  base::Status direct_recheck;
  std::vector<std::size_t> direct_families_checked;
  std::size_t direct_executables_asked = 0;
  std::vector<std::string> direct_fenced;
  std::size_t direct_rechecks = 0;
  std::vector<std::size_t> direct_families_stopped;
  // What every check of a game executable answers, and the paths checked in call order.
  base::Result<VerifiedExecutable, ServiceError> executable_check =
      base::fail(ServiceError::message("game executable not checked"));
  std::vector<std::string> executables_verified;
  // What every listener identity is, and how many were asked.
  v1_data_plane::routing::CandidateIdentity identity;
  std::size_t identities_asked = 0;
  // Whether a listener start is taken, and the games of the listeners asked for in call order.
  bool listener_taken = true;
  std::vector<std::string> listeners_started;
  // What every selection authority opened is (none unless the test sets one), and how many
  // were opened.
  SelectionAuthority authority;
  std::size_t authorities_opened = 0;
  // What every publication answers, and the publications asked for in call order.
  base::Result<PublishedScope, ServiceError> publication =
      base::fail(ServiceError::message("native application not published"));
  std::vector<ApplicationPublication> publications;
  // What every opening of a registry answers, and the budgets they were opened with.
  std::shared_ptr<ScopeRegistry> registry;
  std::vector<std::chrono::milliseconds> registries_opened;

  boost::asio::awaitable<std::vector<FamilySample>> sample_families(
      ApplicationEnrollment&, std::shared_ptr<LockedAccountSession>, ScopeStatusReader) override {
    ++samples_taken;
    co_return families;
  }
  base::Result<std::chrono::nanoseconds, ServiceError> sample_deadline(
      const ScopeNativeSample& tree) override {
    deadlines_read.push_back(tree.application);
    return tree_deadline;
  }
  bool sample_current(const ScopeNativeSample& node) override {
    currents_read.push_back(node.application);
    return tree_current;
  }
  std::vector<UdpRemoteSummary> fresh_udp_routes(const ScopeNativeSample& tree) override {
    routes_read.push_back(tree.application);
    return tree_routes;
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
  base::Result<VerifiedExecutable, ServiceError> verify_game_executable(
      const std::string& path) override {
    executables_verified.push_back(path);
    return executable_check;
  }
  v1_data_plane::routing::CandidateIdentity listener_identity(const driver::Epw1&) override {
    ++identities_asked;
    return identity;
  }
  bool start_scope_listener(const std::shared_ptr<Gen2Scope>&, std::shared_ptr<const ScopeTcpContext>,
                            std::string game, boost::asio::any_io_executor) override {
    listeners_started.push_back(std::move(game));
    return listener_taken;
  }
  base::Status check_direct_family(const std::vector<RegisteredScope>& family,
                                   const std::shared_ptr<LockedAccountSession>&,
                                   std::uint64_t) override {
    direct_families_checked.push_back(family.size());
    return direct_family;
  }
  base::Result<SelectionExecutable> direct_executable(Gen2Scope&, const IssuedRequestBinding&,
                                                      const ControllerKey&) override {
    ++direct_executables_asked;
    return direct_executable_found;
  }
  // The double fences nothing: each ask fails with `direct_fence_failure`.
  base::Result<platform::FencedExecutable> fence_direct_executable(
      const SelectionExecutable& verified) override {
    direct_fenced.push_back(verified.path);
    return base::fail(direct_fence_failure);
  }
  base::Status recheck_direct_executable(Gen2Scope&, const platform::FencedExecutable&) override {
    ++direct_rechecks;
    return direct_recheck;
  }
  void stop_direct_family(const std::vector<RegisteredScope>& family) override {
    direct_families_stopped.push_back(family.size());
  }
  SelectionAuthority open_selection_authority() override {
    ++authorities_opened;
    return authority;
  }
  boost::asio::awaitable<base::Result<PublishedScope, ServiceError>> publish_application(
      std::shared_ptr<ScopePublisher>, ApplicationPublication request) override {
    publications.push_back(std::move(request));
    co_return publication;
  }
  std::shared_ptr<ScopeRegistry> open_registry(BlockingSpawner,
                                               std::chrono::milliseconds budget) override {
    registries_opened.push_back(budget);
    return registry;
  }
};

}  // namespace quorvan::v1_client_service
