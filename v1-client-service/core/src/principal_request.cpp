#include "v1_client_service/principal_request.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "platform/security/crypto.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;

AccountRouteKey account_route_key(const CallerIdentity& caller) {
  AccountRouteKey key;
  key.digest = platform::sha256(caller.sid);
  key.logon_id = caller.logon_id;
  return key;
}

std::optional<std::uint64_t> revision_echo(const at::V1Gen2ClientCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<std::uint64_t> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, at::V1Gen2CredentialsRequest>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<C, at::V1Gen2Selection>) {
          return c.revision;
        } else {
          return c.selection_revision;
        }
      },
      command.value);
}

HostAcknowledgement plain_acknowledgement(std::uint64_t request_id,
                                          std::optional<std::uint64_t> selection_revision,
                                          const Bytes16& epoch,
                                          std::optional<at::V1Gen2Refusal> refusal) {
  HostAcknowledgement ack;
  ack.wire.request_id = request_id;
  ack.wire.selection_revision = selection_revision;
  ack.wire.service_epoch = epoch;
  ack.wire.state = refusal ? at::V1Gen2AcknowledgementState::refused
                           : at::V1Gen2AcknowledgementState::accepted_data;
  ack.wire.status_budget_ms = 0;
  ack.wire.refusal = refusal;
  return ack;
}

HostAcknowledgement plain_refusal(const PrincipalRequest& request, const Bytes16& epoch) {
  return plain_acknowledgement(request.request.request_id, revision_echo(request.request.request),
                               epoch, at::V1Gen2Refusal::request_refused);
}

void refuse_principal_request(PrincipalRequest request, const Bytes16& epoch) {
  auto ack = plain_refusal(request, epoch);
  request.reply.send(std::move(ack));
}

base::Status check_request_envelope(const at::V1Gen2ClientRequest& request,
                                    const Bytes16& epoch) {
  const bool epoch_set = std::any_of(epoch.begin(), epoch.end(), [](auto b) { return b != 0; });
  if (request.request_id == 0 || !epoch_set) {
    return base::fail("request correlation/epoch required");
  }
  const auto* credentials = std::get_if<at::V1Gen2CredentialsRequest>(&request.request.value);
  const bool epoch_optional = credentials && !credentials->refresh;
  if (request.service_epoch ? *request.service_epoch != epoch : !epoch_optional) {
    return base::fail("stale service epoch");
  }
  return {};
}

void log_refused_request(std::uint64_t request_id, const at::V1Gen2ClientCommand& command,
                         std::string_view reason) {
  static constexpr std::array<std::string_view, 5> kCommandNames = {
      "credentials", "selection", "direct", "status", "diagnostics"};
  const auto name = kCommandNames.at(command.value.index());
  std::fprintf(stderr, "Gen2 request refused request_id=%llu command=%.*s reason=%.*s\n",
               static_cast<unsigned long long>(request_id), static_cast<int>(name.size()),
               name.data(), static_cast<int>(reason.size()), reason.data());
}

ConnectionSlot::~ConnectionSlot() {
  if (!counts_) return;
  counts_->lane.call([this] {
    auto found = counts_->counts.find(key_);
    if (found == counts_->counts.end()) return;
    if (--found->second == 0) counts_->counts.erase(found);
  });
}

std::optional<ConnectionSlot> acquire_principal_connection_slot(
    const std::shared_ptr<ConnectionCounts>& counts, const AccountRouteKey& key) {
  const bool taken = counts->lane.call([&] {
    auto& count = counts->counts[key];
    if (count >= kConnectionSlotsPerPrincipal) return false;
    ++count;
    return true;
  });
  if (!taken) return std::nullopt;
  return ConnectionSlot(counts, key);
}

}  // namespace quorvan::v1_client_service
