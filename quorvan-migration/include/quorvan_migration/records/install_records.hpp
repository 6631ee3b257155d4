#pragma once

// The install library's records beyond the store's own (store_records.hpp): the install release,
// the client transaction, the install-authorization exchange, the precommit observation, the
// admission reclaim files and the install reservation, each with its field table, and the one
// whole-document frame every install record is read through.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/configuration_authority.hpp"
#include "api_types/backend/device_registration.hpp"
#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/json/record_macro.hpp"
#include "base/result.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// One whole document read by the install library's rules: white space around the one value,
// nothing else after it, and a skipped unknown value checked only for being well-formed, on its
// own bracket stack, without taking from the nesting budget. The reading error stays with the
// caller, which reports its own kind for the document. The store's records are read through the
// instances install_records.cpp provides, since their field tables are the store's own.
template <class T>
base::Result<T, base::json::ReadError> parse_record_json(std::string_view text) {
  return base::json::read_json<T>(text, base::json::ErrorPaths::omit,
                                  base::json::ReadRules::install);
}

// The store documents read through this frame; their readers are instantiated once, beside the
// store's private field tables.
#define QUORVAN_STORE_DOCUMENTS(X) \
  X(Envelope<Meta>) \
  X(Envelope<Selector>) \
  X(Envelope<Ready>) \
  X(Envelope<Anchor>) \
  X(JournalEntry) \
  X(Journal) \
  X(Restart) \
  X(Expected) \
  X(Binding) \
  X(Meta) \
  X(Selector) \
  X(Parent) \
  X(Ready) \
  X(Anchor) \
  X(DirectoryId) \
  X(RemovalIntent) \
  X(NativeDrainData) \
  X(PreDriverData) \
  X(Retirement) \
  X(Package) \
  X(NativeResult) \
  X(UnloadEvidence) \
  X(UninstallAttempt) \
  X(Selection)

#define QUORVAN_STORE_DOCUMENT(Type)                                                 \
  extern template base::Result<Type, base::json::ReadError> parse_record_json<Type>( \
      std::string_view);
QUORVAN_STORE_DOCUMENTS(QUORVAN_STORE_DOCUMENT)
#undef QUORVAN_STORE_DOCUMENT

// A text read exactly as it stands in the document: one with any escape is refused, so the value
// refers into the document bytes and lives no longer than they do.
struct BorrowedText {
  std::string_view text;
  friend bool operator==(const BorrowedText&, const BorrowedText&) = default;
};

// "public-install.json".
struct Member {
  std::string name;
  std::uint64_t bytes = 0;
  Digest32 sha256{};
  std::optional<Digest32> signer;
  friend bool operator==(const Member&, const Member&) = default;
};

struct InstallRelease {
  std::uint32_t schema = 0;
  api_types::Authority authority;
  std::string client_version;
  std::vector<Member> members;
  friend bool operator==(const InstallRelease&, const InstallRelease&) = default;
};

// "gen2-client-transaction.json".
struct ClientTransaction {
  std::uint32_t schema = 0;
  std::string backup_id;
  std::string phase;
  std::string baseline_sha256;
  std::string old_version;
  std::string version;
  std::map<std::string, std::string> old;
  std::map<std::string, std::string> next;
  friend bool operator==(const ClientTransaction&, const ClientTransaction&) = default;
};

// The install-authorization pipe's records; the challenge is declared with the client's reading
// of it.
using api_types::InstallationChallenge;

struct Wire {
  std::uint32_t schema = 0;
  BorrowedText account;
  BorrowedText installation_public_key;
  BorrowedText installation_private_key;
  BorrowedText bearer;
  BorrowedText connect_assertion;
};

struct Bound {
  InstallationChallenge challenge;
  Wire authorization;
};

// The precommit exchange's observation.
struct Observation {
  std::uint32_t schema = 0;
  Bytes sample;
  Bytes policy;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// "reclaim.request" and "reclaim.result".
struct ReclaimRequest {
  std::string schema;
  Id16 installation{};
  Digest32 candidate{};
  Id16 boot{};
  friend bool operator==(const ReclaimRequest&, const ReclaimRequest&) = default;
};

struct Observed {
  std::optional<std::uint32_t> provider_flags;
  std::optional<std::uint16_t> sublayer_weight;
  std::vector<std::optional<std::uint32_t>> callout_flags;
  std::uint32_t filters = 0;
  std::uint32_t contexts = 0;
  std::vector<std::string> security;
  friend bool operator==(const Observed&, const Observed&) = default;
};

struct Report {
  std::string schema;
  std::string status;
  std::string step;
  std::string operation;
  std::uint32_t code = 0;
  bool changed = false;
  Observed seen;
  friend bool operator==(const Report&, const Report&) = default;
};

// "public-install.reservation".
struct ReservationRecord {
  std::uint32_t schema = 0;
  Digest32 candidate{};
  Id16 transaction{};
  Id16 boot{};
  DirectoryId directory;
  DirectoryId file;
  Bytes owner;
  friend bool operator==(const ReservationRecord&, const ReservationRecord&) = default;
};

// The one written form of the install library's own records: compact, keys in order.
std::string write_record(const ReservationRecord& v);
std::string write_record(const InstallationChallenge& v);

// "public-install.json": read only after its SHA-256 matched `expected` (else Untrusted, and
// an all-zero `expected` is refused the same way); a document that does not read is Evidence.
base::Result<InstallRelease, MigrationError> read_install_release(std::string_view bytes,
                                                                  const Digest32& expected);
// The release member names in their fixed order: schema 2 has the first 12, schema 3 all 13,
// any other schema none.
std::span<const std::string_view> release_member_names(std::uint32_t schema);
// The member list of the release's schema (2: twelve members, 3: thirteen), in order, with
// sizes, non-zero digests and signers exactly where the list has them, and a semantic
// `client_version`; the first failure is Evidence. The authority's own check is the caller's.
base::Result<void, MigrationError> check_install_release_members(const InstallRelease& release);
// major.minor.patch with an optional pre-release after "-" and build after "+".
bool is_semantic_version(std::string_view text);

// The precommit observation, at most 4,096 bytes; anything else is Evidence.
base::Result<Observation, MigrationError> read_observation(std::string_view bytes);
// "public-install.reservation"; a document that does not read is Evidence.
base::Result<ReservationRecord, MigrationError> read_reservation_record(std::string_view bytes);
// "gen2-client-transaction.json", at most 16,384 bytes; anything else is Evidence.
base::Result<ClientTransaction, MigrationError> read_client_transaction(std::string_view bytes);

// The client's answer to an installation challenge, the body of its one frame, as one `Wire`
// document (white space around it only); its texts refer into `text`. Every malformed answer is
// Authorization, whatever the cause: the reader's own error is not passed on.
base::Result<Wire, MigrationError> parse_credential_wire_reply(std::string_view text);

// Its `directory` and `file` are the store's own records.
extern template base::Result<ReservationRecord, base::json::ReadError>
    parse_record_json<ReservationRecord>(std::string_view);

}  // namespace quorvan::migration

namespace quorvan::base::json {

template <>
struct Codec<migration::BorrowedText> {
  static std::string expected() { return "a borrowed string"; }
  static ReadStatus read(TextReader& r, migration::BorrowedText& out) {
    auto peeked = r.parse_whitespace();
    if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
    if (*peeked != '"') return r.peek_invalid_type(expected());
    r.eat_char();
    std::string_view view;
    QUORVAN_JSON_TRY(r.parse_str(view));
    // A string without escapes is handed back as it stands in the input; one with escapes was
    // decoded into scratch space and cannot be borrowed.
    const auto input = r.input();
    if (view.data() < input.data() || view.data() + view.size() > input.data() + input.size()) {
      return r.fixed(invalid_type(Unexpected::of_string(view), expected()));
    }
    out.text = view;
    return {};
  }
  static ReadStatus read(const TapeValue& v, migration::BorrowedText&) {
    return invalid_type(v.unexpected(), expected());
  }
  static void write(Writer& w, const migration::BorrowedText& v) { w.string(v.text); }
};

#define QUORVAN_INSTALL_RECORD(Type, Name) QUORVAN_RECORD_TRAITS(migration::Type, Name, named)

QUORVAN_INSTALL_RECORD(Member, "Member"){
    required("name", &T::name),
    required("bytes", &T::bytes),
    required("sha256", &T::sha256),
    optional("signer", &T::signer),
};
};
QUORVAN_INSTALL_RECORD(InstallRelease, "InstallRelease"){
    required("schema", &T::schema),
    required("authority", &T::authority),
    required("client_version", &T::client_version),
    required("members", &T::members),
};
}
;
QUORVAN_INSTALL_RECORD(ClientTransaction, "ClientTransaction"){
    required("schema", &T::schema),
    required("backup_id", &T::backup_id),
    required("phase", &T::phase),
    required("baseline_sha256", &T::baseline_sha256),
    required("old_version", &T::old_version),
    required("version", &T::version),
    required("old", &T::old),
    required("next", &T::next),
};
}
;
QUORVAN_INSTALL_RECORD(Wire, "Wire"){
    required("schema", &T::schema),
    required("account", &T::account),
    required("installation_public_key", &T::installation_public_key),
    required("installation_private_key", &T::installation_private_key),
    required("bearer", &T::bearer),
    required("connect_assertion", &T::connect_assertion),
};
}
;
QUORVAN_INSTALL_RECORD(Bound, "Bound"){
    required("challenge", &T::challenge),
    required("authorization", &T::authorization),
};
}
;
QUORVAN_INSTALL_RECORD(Observation, "Observation"){
    required("schema", &T::schema),
    required("sample", &T::sample),
    required("policy", &T::policy),
};
}
;
QUORVAN_INSTALL_RECORD(ReclaimRequest, "ReclaimRequest"){
    required("schema", &T::schema),
    required("installation", &T::installation),
    required("candidate", &T::candidate),
    required("boot", &T::boot),
};
}
;
QUORVAN_INSTALL_RECORD(Observed, "Observed"){
    optional("provider_flags", &T::provider_flags),
    optional("sublayer_weight", &T::sublayer_weight),
    required("callout_flags", &T::callout_flags),
    required("filters", &T::filters),
    required("contexts", &T::contexts),
    required("security", &T::security),
};
}
;
QUORVAN_INSTALL_RECORD(Report, "Report"){
    required("schema", &T::schema), required("status", &T::status),
    required("step", &T::step),     required("operation", &T::operation),
    required("code", &T::code),     required("changed", &T::changed),
    required("seen", &T::seen),
};
}
;
QUORVAN_INSTALL_RECORD(ReservationRecord, "ReservationRecord"){
    required("schema", &T::schema),
    required("candidate", &T::candidate),
    required("transaction", &T::transaction),
    required("boot", &T::boot),
    required("directory", &T::directory),
    required("file", &T::file),
    required("owner", &T::owner),
};
}
;

#undef QUORVAN_INSTALL_RECORD

}  // namespace quorvan::base::json
