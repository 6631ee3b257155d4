#include "v1_client_service/principal_request.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/security/crypto.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;

namespace {

// The digest of a caller's SID, made once per caller: every request comes on a connection of its
// own and asks for its principal's key, and the same few callers come back over and over. Each
// thread keeps its own last few, so no lock is taken; a SID not among them is digested afresh
// and takes the place of the one kept longest.
Bytes32 sid_digest(const std::vector<std::uint8_t>& sid) {
  struct Kept {
    bool used = false;
    std::vector<std::uint8_t> sid;
    Bytes32 digest{};
  };
  thread_local std::array<Kept, 8> kept;
  thread_local std::size_t next = 0;
  for (const auto& k : kept) {
    if (k.used && k.sid == sid) return k.digest;
  }
  auto& place = kept[next];
  next = (next + 1) % kept.size();
  place.sid = sid;
  place.digest = platform::sha256(sid);
  place.used = true;
  return place.digest;
}

}  // namespace

AccountRouteKey account_route_key(const CallerIdentity& caller) {
  AccountRouteKey key;
  key.digest = sid_digest(caller.sid);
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
    auto& counts = counts_->counts;
    auto found = std::find_if(counts.begin(), counts.end(),
                              [this](const auto& entry) { return entry.first == key_; });
    if (found == counts.end()) return;
    if (--found->second == 0) {
      *found = counts.back();
      counts.pop_back();
    }
  });
}

std::optional<ConnectionSlot> acquire_principal_connection_slot(
    const std::shared_ptr<ConnectionCounts>& counts, const AccountRouteKey& key) {
  const bool taken = counts->lane.call([&] {
    auto& held = counts->counts;
    auto found = std::find_if(held.begin(), held.end(),
                              [&](const auto& entry) { return entry.first == key; });
    if (found == held.end()) {
      held.emplace_back(key, 1);
      return true;
    }
    if (found->second >= kConnectionSlotsPerPrincipal) return false;
    ++found->second;
    return true;
  });
  if (!taken) return std::nullopt;
  return ConnectionSlot(counts, key);
}

}  // namespace quorvan::v1_client_service
