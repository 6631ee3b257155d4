#include "v1_client_service/principal_request.hpp"

#include <type_traits>
#include <variant>

#include "platform/crypto.hpp"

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

ConnectionSlot::~ConnectionSlot() {
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  auto found = counts_->counts.find(key_);
  if (found == counts_->counts.end()) return;
  if (--found->second == 0) counts_->counts.erase(found);
}

std::optional<ConnectionSlot> acquire_principal_connection_slot(
    const std::shared_ptr<ConnectionCounts>& counts, const AccountRouteKey& key) {
  std::lock_guard lock(counts->mutex);
  auto& count = counts->counts[key];
  if (count >= kConnectionSlotsPerPrincipal) return std::nullopt;
  ++count;
  return ConnectionSlot(counts, key);
}

}  // namespace quorvan::v1_client_service
