#pragma once

// The route store's records: the prepared body and its row, the scope fences, the service's
// observer, the published records, the publication proof and a reader's reservation.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "coordinator_filters.hpp"
#include "endpoint_engine.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

inline constexpr std::size_t G2B_FILTERS = 24;
inline constexpr std::size_t G2B_BLOB_BYTES = 4096;
inline constexpr std::uint32_t G2B_VERSION = 1;
inline constexpr std::uint32_t G2B_PREPARE_BYTES = 22072;
inline constexpr std::uint32_t G2B_APP_ACCOUNT_ENDPOINT = 2;

// g2n_sha256: 0, 1 for a length outside 1 to 4096, 7 above passive level; the output is zeroed
// first and again on failure.
std::uint32_t g2n_sha256(ByteView data, Bytes32& out);

// g2b_sd: a self-relative descriptor of one allow entry for one SID.
bool g2b_sd(ByteView descriptor);

// G2B_PREPARE: what the coordinator hands the store for one scope.
struct StorePrepare {
  std::uint32_t version = G2B_VERSION;
  std::uint32_t size = G2B_PREPARE_BYTES;
  std::uint32_t authority = G2B_APP_ACCOUNT_ENDPOINT;
  std::vector<FilterBinding> filters;  // 1 to 24
  Bytes game_app;
  Bytes game_sd;
  Bytes service_app;
  Bytes service_sd;
  G2nPolicy policy;
};
bool g2b_valid_prepare(const StorePrepare& body);

struct StoreRow {
  platform::kernel::RundownProtection readers;
  platform::kernel::RundownProtection builders;
  StorePrepare body;
  std::uint64_t owner_process = 0;
  std::uint64_t owner_file = 0;
  std::uint64_t id = 0;
  bool admitted = false;
  std::uint32_t status = 1;  // 1 while the digests are computed, then their result
};

// G2B_SCOPE_FENCE.
struct ScopeFence {
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;  // the listener endpoint the scope was claimed for
  std::uint64_t generation = 1;
  std::uint64_t listener = 0;
  std::uint64_t resource_sequence = 0;
  bool revoked = false;
  bool bound = false;
};

// G2B_SERVICE: the enrolled service as the publications proved it.
struct StoreService {
  std::uint64_t owner_process = 0;
  std::uint64_t owner_file = 0;
  Id16 driver{};
  Id16 service{};
  Bytes app;
  Bytes sd;
  std::vector<FilterBinding> bindings;  // application role 2, at most 24
  bool admitted = false;
};

// What a published scope keeps for the classify and read sides.
struct PublishedRecord {
  std::uint64_t scope = 0;
  std::vector<FilterBinding> filters;
  Epw1 window;  // identities, policy words, listener endpoint, listening family
  Bytes32 policy_digest{};
  Bytes game_app;
  bool drained = false;
};

// The publication path's seal. Only that path makes one (route_publication_seal.hpp); the store
// checks a proof's seal by its address.
struct PublicationSeal;

struct PublicationProof {
  const PublicationSeal* seal = nullptr;
  const void* store = nullptr;
  const StoreRow* row = nullptr;
  std::uint64_t row_id = 0;
  std::uint64_t fence_generation = 0;
  std::uint64_t resource_sequence = 0;
};

class RouteStore;

// G2B_READ: a reservation on the reader's stack.
struct StoreRead {
  RouteStore* store = nullptr;
  StoreRow* row = nullptr;
  std::uint64_t row_id = 0;
};

// What a classify callout hands the store's authorization.
struct AuthorizeFacts {
  std::uint32_t layer = 0;
  std::uint32_t callout_id = 0;
  std::uint32_t role = 0;
  std::optional<NativeTuple> tuple;  // none when the values do not read for the role
  Bytes app_id;
  std::uint64_t endpoint = 0;  // 0 when the metadata carries no endpoint handle
  std::uint64_t parent_endpoint = 0;
  Address original_destination{};
  std::uint16_t original_port = 0;
  std::uint64_t redirect_pid = 0;
  std::uint64_t now = 0;
};
struct Authorized {
  bool matched = false;
  std::uint32_t status = result::G2_NOT_FOUND;
};

}  // namespace quorvan::driver
