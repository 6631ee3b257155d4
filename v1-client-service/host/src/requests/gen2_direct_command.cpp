#include "gen2_direct_command.hpp"

#include <boost/asio/this_coro.hpp>
#include <set>
#include <string>

#include "base/run_blocking.hpp"
#include "base/try.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

using FenceResult = base::Result<platform::FencedExecutable>;

std::function<FenceResult()> direct_fence_job(std::shared_ptr<ScopePort> port,
                                              SelectionExecutable verified) {
  return [port = std::move(port), verified = std::move(verified)] {
    return port->fence_direct_executable(verified);
  };
}

}  // namespace

asio::awaitable<CommandResult> DirectCommand::run_direct(const at::V1Gen2Direct& direct) {
  auto account = tables_.require_local_account_session();
  QUORVAN_CO_TRY(account);
  auto intent = tables_.host->with_tables([&](auto&, auto& registry) -> base::Status {
    auto current = registry.current.find(tables_.key);
    if (current == registry.current.end() || current->second != direct.selection_revision) {
      return base::fail("Direct selection revision mismatch");
    }
    auto checked = check_selection_revision(registry.intents, tables_.key, direct.intent_revision);
    if (!checked) return base::fail(checked.error().display());
    return {};
  });
  if (!intent) co_return base::fail(text_error(intent.error().message));
  const auto& controller = tables_.host->inputs().controller;
  if (!controller) co_return empty_outcome();
  auto family = controller->live_scopes_of_application(direct.application);
  if (family.empty()) co_return empty_outcome();
  const auto session = (*account)->session;
  if (auto same = port_->check_direct_family(family, session, direct.selection_generation);
      !same) {
    co_return base::fail(text_error(same.error().message));
  }
  auto first = family.front().scope;
  auto fenced = co_await run_direct_steps(**account, *first, direct.application);
  port_->stop_direct_family(family);
  let_go_routers_of(*account, direct.application);
  if (!fenced) {
    post_scope_event(*first, "native_direct_routing_stopped", 0);
    co_return empty_outcome();
  }
  co_return co_await hand_over_to_direct_lease(std::move(family), std::move(*fenced), session);
}

void DirectCommand::let_go_routers_of(const std::shared_ptr<Gen2AccountBackend>& account,
                                      const std::array<std::uint8_t, 32>& application) {
  auto retirement =
      tables_.host->with_tables([&](auto& accounts, auto&) -> std::unique_ptr<RouterRetirement> {
        auto found = accounts.find(tables_.key);
        if (found == accounts.end()) return nullptr;
        std::set<std::string> directed;
        for (const auto& target : found->second.targets) {
          if (target.applications.contains(application)) directed.insert(target.slug);
        }
        if (directed.empty()) return nullptr;
        auto let_go = std::make_unique<RouterRetirement>(RouterRetirement{account, {}});
        for (const auto& target : found->second.targets) {
          if (!directed.contains(target.slug)) let_go->kept.insert(target.slug);
        }
        return let_go;
      });
  if (retirement) router_retirement_ = std::move(retirement);
}

asio::awaitable<std::optional<platform::FencedExecutable>> DirectCommand::run_direct_steps(
    Gen2AccountBackend& account, Gen2Scope& first, const std::array<std::uint8_t, 32>& app) {
  SessionPrincipal principal;
  std::string bearer;
  {
    std::lock_guard lock(account.session->lock);
    principal = {account.session->session.local_credential,
                 account.session->session.local_generation};
    bearer = account.session->session.bearer_credential;
  }
  auto renewed = co_await authority_.refresh_authority_status(account, principal, bearer, false);
  if (!renewed) co_return std::nullopt;
  // A scope published without a verified selection has nothing to bind Direct to.
  if (!first.selection) co_return std::nullopt;
  const auto& record = *first.selection;
  base::Result<IssuedRequestBinding> binding = base::fail("account session stopped");
  {
    std::lock_guard lock(account.session->lock);
    binding = bind_issued_installation_session(account.session->session, record.binding.first,
                                               record.binding.second, record.binding.value);
  }
  if (!binding) co_return std::nullopt;
  auto verified = port_->direct_executable(first, *binding, app);
  if (!verified) co_return std::nullopt;
  auto job = direct_fence_job(port_, std::move(verified).value());
  auto fencing = base::run_blocking(tables_.spawn, std::move(job));
  auto fenced = co_await std::move(fencing);
  if (!fenced || !*fenced) co_return std::nullopt;
  if (!port_->recheck_direct_executable(first, fenced->value())) co_return std::nullopt;
  co_return std::move(*fenced).value();
}

asio::awaitable<CommandResult> DirectCommand::hand_over_to_direct_lease(
    std::vector<RegisteredScope> family, platform::FencedExecutable fenced,
    std::shared_ptr<LockedAccountSession> session) {
  const auto until = Clock::now() + kDirectFamilyStopWait;
  bool all_stopped = true;
  for (auto& member : family) {
    const bool ended = co_await wait_scope_status_change_until(member.retired, until);
    if (!ended) {
      all_stopped = false;
      break;
    }
  }
  auto [report, reported] = OneShot<bool>::make();
  auto pending = tables_.host->inputs().controller->shared_activity();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  DirectLeaseStart start{family,
                         family.front().scope,
                         family.front().scope->selection,
                         std::move(session),
                         std::make_shared<platform::FencedExecutable>(std::move(fenced)),
                         pending,
                         std::move(report),
                         !all_stopped,
                         executor,
                         tables_.spawn};
  pending->fetch_add(1);
  if (auto started = tables_.host->inputs().start_direct_lease(std::move(start)); !started) {
    pending->fetch_sub(1);
    co_return base::fail(text_error(started.error().message));
  }
  if (!all_stopped) {
    HostAcknowledgement ack;
    ack.wire.notice.emplace().direct_pending = true;
    co_return ack;
  }
  (void)co_await base::receive(reported);
  co_return empty_outcome();
}

}  // namespace quorvan::v1_client_service
