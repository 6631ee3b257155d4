#include "api_types/pipe/gen2_client_request.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "api_types/pipe/gen2_diagnostics.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {
namespace {

constexpr std::size_t kFirstCapacity = 128;

bool all_zero(const Bytes16& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The command's own check; a credentials refresh also names the epoch it must carry.
base::Status check_command(const V1Gen2ClientCommand& command, const Gen2HeldEpochs& held,
                           std::optional<Bytes16>& epoch) {
  if (const auto* credentials = std::get_if<V1Gen2CredentialsRequest>(&command.value)) {
    if (base::json::json_size(*credentials) > kMostGen2CredentialsBytes) {
      return base::fail(std::string(kGen2CredentialRequestBound));
    }
    if (credentials->refresh) {
      if (!held.authenticated_epoch) return base::fail(std::string(kRefreshNeedsAuthenticatedEpoch));
      epoch = held.authenticated_epoch;
    }
  } else if (const auto* selection = std::get_if<V1Gen2Selection>(&command.value)) {
    if (base::json::json_size(*selection) > kMostGen2SelectionBytes) {
      return base::fail(std::string(kGen2SelectionRequestBound));
    }
  } else if (const auto* status = std::get_if<V1Gen2StatusRequest>(&command.value)) {
    if (status->selection_revision == 0) {
      return base::fail(std::string(kAcceptedSelectionRevisionRequired));
    }
  } else if (const auto* diagnostics = std::get_if<V1Gen2DiagnosticRequest>(&command.value)) {
    if (!is_valid_gen2_diagnostic_request(*diagnostics)) {
      return base::fail(std::string(kDiagnosticRequestBounds));
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> write_gen2_client_request(const V1Gen2ClientCommand& command,
                                                    const Gen2HeldEpochs& held,
                                                    std::uint64_t request_id) {
  std::optional<Bytes16> epoch = held.service_epoch;
  QUORVAN_TRY(check_command(command, held, epoch));
  if (request_id == 0 || (epoch && all_zero(*epoch))) {
    return base::fail(std::string(kRequestCorrelationEntropy));
  }
  std::string out;
  out.reserve(kFirstCapacity);
  base::json::append_json(out, V1Gen2ClientRequest{request_id, epoch, command});
  if (out.size() > kMostGen2ClientRequestBytes) {
    return base::fail(std::string(kGen2ClientRequestBound));
  }
  return out;
}

}  // namespace quorvan::api_types
