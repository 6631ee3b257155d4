#pragma once

// The records of a scope's native status as the host reads them: the grant the driver reports,
// one scope's sample with what it published and the driver last observed, a family's samples,
// and the reader a family is sampled through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "v1_client_service/registered_scope.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/udp_remote_table.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

// The driver's view of a scope's grant.
struct ScopeGrantStatus {
  std::uint64_t scope_token = 0;
  std::uint64_t policy = 0;
  std::uint64_t sequence = 0;
  ScopeInstant deadline{};  // the effective one, still ahead
};

// One scope's sample: the grant status asked of the driver, with copies of what the scope
// published and the driver last observed, and a unit of the scope's work held for as long as
// the sample lives.
struct ScopeNativeSample {
  std::vector<ScopeNativeSample> children;  // none for one scope's sample
  std::uint8_t state = 0;                   // 1: sampled from the driver
  std::shared_ptr<Gen2Scope> scope;
  ApplicationDigest application{};
  ScopeGrantStatus status;
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<const void> work;
  ScopePublishedStatus published;
  // The entries the driver last published for the scope, with their instant.
  std::optional<ScopeNativeObservation> observation;
  // The scope's UDP status as its worker last published it (relay metrics and route entries),
  // and whether its UDP side was guarded: its capture worker started at the driver.
  ScopeUdpStatus udp;
  bool udp_guard = false;
};

// A family's samples: its first scope's and the others', in scope order.
struct FamilyNativeStatus {
  ScopeNativeSample first;
  std::vector<ScopeNativeSample> others;
};

// How long one scope's status read may take.
inline constexpr std::chrono::seconds kScopeStatusReadLimit{5};

// The status submission (blocking, run on the pool).
using ScopeStatusSubmission =
    std::function<base::Result<ScopeGrantStatus, ServiceError>(Gen2Scope&)>;

// What a family's scopes are read through: the pool the submissions run on, the submission
// (none: the driver's) and each read's limit.
struct ScopeStatusReader {
  v1_gen2_tcp::BlockingSpawner blocking;
  ScopeStatusSubmission submit;
  std::chrono::milliseconds limit = kScopeStatusReadLimit;
};

}  // namespace quorvan::v1_client_service
