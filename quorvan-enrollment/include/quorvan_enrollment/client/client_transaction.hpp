#pragma once

// Which launcher and client files belong on disk: the release's own, or those of a committed or
// rolled-back client update the updater recorded in "gen2-client-transaction.json", judged
// against the installed "gen2-client-version" and the install record.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_enrollment/enrollment/credential_store.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::quorvan_enrollment {

// A semantic version: major.minor.patch, optional pre-release identifiers and build metadata.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// The text without surrounding white space; none when it is not UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view text);

// Strict: no white space, no prefix. None for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence as semantic versioning orders it; two versions of equal precedence are ordered by
// their build metadata (bytewise), so only versions equal in every part compare equal.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);
// A version text as the records hold it: "invalid semantic version \"<text>\"" otherwise.
base::Result<SemanticVersion> read_semantic_version(std::string_view text);

struct ClientDigests {
  Digest32 launcher{};  // "Quorvan.exe"
  Digest32 client{};    // "QuorvanClient.exe"
  bool from_transaction = false;
  friend bool operator==(const ClientDigests&, const ClientDigests&) = default;
};

// Exactly 64 characters of 0-9 and a-f, else Binding.
Outcome<Digest32> parse_lower_hex_digest(std::string_view text);
// The launcher's and the client's digests of an "old" or "next" object; a missing entry is
// Binding.
Outcome<ClientDigests> client_digests_of(const std::map<std::string, std::string>& files);

// The receipt against the marker text (trimmed): a committed receipt gives its `version` (the
// marker holds it or the old one), a prepared or rolled-back one its `old_version` (the marker
// holds that); each names exactly the launcher and the client. The first rule broken is the
// failure.
base::Result<SemanticVersion> check_client_transaction(const migration::ClientTransaction& receipt,
                                                       std::string_view marker);

// The digests the launcher and the client must have. `release` holds the release's own
// digests; `baseline` is the release's digest of "gen2-boundary.json". A prepared update on the
// installed version is PendingOperation; an oversized or unreadable record Evidence; every other
// mismatch Binding.
Outcome<ClientDigests> evaluate_client_transaction(std::string_view release_version,
                                                   const ClientDigests& release,
                                                   const Digest32& baseline,
                                                   std::string_view version_file,
                                                   std::optional<std::string_view> transaction);

}  // namespace quorvan::quorvan_enrollment
