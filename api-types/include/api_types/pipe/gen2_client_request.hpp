#pragma once

// The client's side of the request pipe: the checks a command passes before anything is sent,
// and the envelope it is sent in. A failed check sends nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

inline constexpr std::size_t kMostGen2CredentialsBytes = 16'384;
inline constexpr std::size_t kMostGen2SelectionBytes = 1'048'576;
inline constexpr std::size_t kMostGen2ClientRequestBytes = 1'065'984;

inline constexpr std::string_view kGen2CredentialRequestBound = "Gen2 credential request bound";
inline constexpr std::string_view kRefreshNeedsAuthenticatedEpoch =
    "refresh requires the prior authenticated service epoch";
inline constexpr std::string_view kGen2SelectionRequestBound = "Gen2 selection request bound";
inline constexpr std::string_view kAcceptedSelectionRevisionRequired =
    "accepted selection revision required";
inline constexpr std::string_view kDiagnosticRequestBounds = "diagnostic request bounds";
inline constexpr std::string_view kRequestCorrelationEntropy = "request correlation/epoch entropy";
inline constexpr std::string_view kGen2ClientRequestBound = "Gen2 client request bound";

// The epochs the client holds when it sends: the service epoch learned from the last
// acknowledgement, and the one of the earlier authenticated exchange, which a credentials refresh
// must carry.
struct Gen2HeldEpochs {
  std::optional<Bytes16> service_epoch;
  std::optional<Bytes16> authenticated_epoch;
};

// Checks `command`, then writes the envelope with `request_id` (64 bits the caller drew from the
// system's random source) and the held epoch. The bytes to send, or the refusal.
base::Result<std::string> write_gen2_client_request(const V1Gen2ClientCommand& command,
                                                    const Gen2HeldEpochs& held,
                                                    std::uint64_t request_id);

}  // namespace quorvan::api_types
