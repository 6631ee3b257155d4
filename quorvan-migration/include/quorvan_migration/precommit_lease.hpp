#pragma once

// The one-time precommit lease an installing program grants the route service before it takes
// over a fresh installation: the lease record, its byte-fixed encoding (the lease file holds it,
// the pipe carries it, the service answers with its SHA-256), and the names and service arguments
// that carry its nonce.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/migration_error.hpp"
#include "quorvan_migration/store_records.hpp"

namespace quorvan::migration {

struct LeaseData {
  std::uint32_t schema = 1;
  Id16 installation{};
  Binding binding;
  Digest32 anchor{};
  Id16 nonce{};
  std::uint32_t parent_pid = 0;
  std::uint64_t parent_created = 0;  // 100-ns units since 1601
  friend bool operator==(const LeaseData&, const LeaseData&) = default;
};

// Compact JSON, keys in the record's order, byte arrays as decimal numbers; Evidence when the
// record cannot be encoded.
base::Result<std::string, MigrationError> encode_lease_data(const LeaseData& lease);
// The route service's reading of the lease file: an object of exactly these keys, Evidence for
// anything else.
base::Result<LeaseData, MigrationError> parse_lease_data(std::string_view text);

// The 16 nonce bytes as 32 lower-case hexadecimal digits.
std::string nonce_text(const Id16& nonce);
// "\\.\pipe\Quorvan.Gen2.Precommit." and the nonce text.
std::string precommit_pipe_name(const Id16& nonce);
// "public-precommit-", the nonce text and ".lease": the lease file in the store directory.
std::string precommit_lease_file_name(const Id16& nonce);
// "--public-precommit", the nonce text and the installing process id in decimal.
std::array<std::string, 3> precommit_service_arguments(const LeaseData& lease);

}  // namespace quorvan::migration
