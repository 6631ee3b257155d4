#include "gen2_diagnostic_read.hpp"

#include "api_types/pipe/gen2_diagnostics.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

asio::awaitable<CommandResult> DiagnosticRead::run_diagnostics(
    const CallerIdentity& caller, const at::V1Gen2DiagnosticRequest& request) {
  const auto current = tables_.host->with_tables([&](auto&, auto& registry) {
    auto found = registry.current.find(tables_.key);
    return found == registry.current.end() ? std::optional<std::uint64_t>{}
                                           : std::optional(found->second);
  });
  if (!at::is_valid_gen2_diagnostic_request(request)) {
    co_return base::fail(text_error("diagnostic shape"));
  }
  auto account = tables_.host->with_tables([&](auto& accounts, auto&) {
    auto found = accounts.find(tables_.key);
    return found == accounts.end() ? nullptr : found->second.account;
  });
  if (!account) co_return base::fail(text_error("local account is not enrolled"));
  if (auto same = tables_.check_principal(*account, caller, "diagnostic principal mismatch");
      !same) {
    co_return base::fail(text_error(same.error().message));
  }
  if (auto proof = tables_.proof_remaining(*account); !proof) {
    co_return base::fail(text_error(proof.error().message));
  }
  if (!current || *current != request.selection_revision) {
    co_return base::fail(text_error("diagnostic selection revision mismatch"));
  }
  const bool admitted = tables_.host->with_tables(
      [](auto&, auto& registry) { return allow_diagnostic_request(registry.diagnostics); });
  if (!admitted) co_return base::fail(text_error("diagnostic request frequency"));
  const auto& in = tables_.host->inputs();
  auto read = co_await port_->read_diagnostics(in.controller.get(), request, account->session,
                                               in.native_device(), tables_.spawn);
  if (!read) co_return base::fail(text_error(read.error().message));
  if (auto proof = tables_.proof_remaining(*account); !proof) {
    co_return base::fail(text_error(proof.error().message));
  }
  HostAcknowledgement ack;
  ack.wire.diagnostics = std::move(read->page);
  ack.diagnostic_scope = std::move(read->scope);
  co_return ack;
}

}  // namespace quorvan::v1_client_service
