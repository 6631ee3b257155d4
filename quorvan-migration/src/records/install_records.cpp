#include "quorvan_migration/records/install_records.hpp"

#include <array>

#include "platform/security/crypto.hpp"
#include "store_records_json.hpp"

namespace quorvan::migration {

#define QUORVAN_STORE_DOCUMENT(Type) \
  template base::Result<Type, base::json::ReadError> parse_record_json<Type>(std::string_view);
QUORVAN_STORE_DOCUMENTS(QUORVAN_STORE_DOCUMENT)
QUORVAN_STORE_DOCUMENT(ReservationRecord)
#undef QUORVAN_STORE_DOCUMENT

std::string write_record(const ReservationRecord& v) {
  return base::json::write_json(v);
}
std::string write_record(const InstallationChallenge& v) {
  return base::json::write_json(v);
}

base::Result<Wire, MigrationError> parse_credential_wire_reply(std::string_view text) {
  auto read = parse_record_json<Wire>(text);
  if (!read.ok()) {
    return base::fail(MigrationError::plain(MigrationError::Variant::Authorization));
  }
  return read.value();
}

}  // namespace quorvan::migration

namespace quorvan::migration {
namespace {

struct ListedMember {
  std::string_view name;
  std::uint64_t limit;
  bool signed_member;
};

constexpr std::uint64_t kProgramLimit = 268'435'456;
constexpr std::uint64_t kSmallLimit = 262'144;

constexpr ListedMember kMembers[] = {
    {"QuorvanGen2RouteService.exe", kProgramLimit, true},
    {"QuorvanRecovery.exe", kProgramLimit, true},
    {"QuorvanWfpV1Gen2.sys", kProgramLimit, false},
    {"QuorvanWfpV1Gen2.inf", kProgramLimit, false},
    {"QuorvanWfpV1Gen2.cat", kProgramLimit, true},
    {"gen2-service-ca.pem", kSmallLimit, false},
    {"gen2-permit.pub", kSmallLimit, false},
    {"approved-configuration.json", 8'388'608, false},
    {"gen2-boundary.json", kSmallLimit, false},
    {"Quorvan.exe", kProgramLimit, true},
    {"QuorvanClient.exe", kProgramLimit, true},
    {"QuorvanUpdate.exe", kProgramLimit, true},
    {"QuorvanUninstall.exe", kProgramLimit, true},
};

constexpr auto kMemberNames = [] {
  std::array<std::string_view, std::size(kMembers)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kMembers[i].name;
  return names;
}();

std::size_t member_count(std::uint32_t schema) {
  if (schema == 2) return 12;
  if (schema == 3) return 13;
  return 0;
}

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool is_identifiers(std::string_view text, bool numeric_without_zero_lead) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_without_zero_lead && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

MigrationError evidence() {
  return MigrationError::Evidence;
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  std::string_view core = text;
  const auto plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!is_identifiers(core.substr(plus + 1), false)) return false;
    core = core.substr(0, plus);
  }
  const auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!is_identifiers(core.substr(dash + 1), true)) return false;
    core = core.substr(0, dash);
  }
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = core.find('.', start);
    const auto part = core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
    if (!is_digits(part) || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

base::Result<InstallRelease, MigrationError> read_install_release(std::string_view bytes,
                                                                  const Digest32& expected) {
  if (is_zero(expected) || platform::sha256(bytes) != expected) {
    return base::fail(MigrationError::Untrusted);
  }
  auto read = parse_record_json<InstallRelease>(bytes);
  if (!read.ok()) return base::fail(evidence());
  return std::move(read.value());
}

std::span<const std::string_view> release_member_names(std::uint32_t schema) {
  return std::span(kMemberNames).first(member_count(schema));
}

base::Result<void, MigrationError> check_install_release_members(const InstallRelease& release) {
  const std::size_t count = member_count(release.schema);
  if (count == 0 || release.members.size() != count) return base::fail(evidence());
  if (!is_semantic_version(release.client_version)) return base::fail(evidence());
  for (std::size_t i = 0; i < count; ++i) {
    const Member& member = release.members[i];
    const ListedMember& listed = kMembers[i];
    const bool signer_ok = listed.signed_member ? member.signer && !is_zero(*member.signer)
                                                : !member.signer.has_value();
    if (member.name != listed.name || member.bytes < 1 || member.bytes > listed.limit ||
        is_zero(member.sha256) || !signer_ok) {
      return base::fail(evidence());
    }
  }
  return {};
}

base::Result<Observation, MigrationError> read_observation(std::string_view bytes) {
  if (bytes.size() > 4096) return base::fail(evidence());
  auto read = parse_record_json<Observation>(bytes);
  if (!read.ok()) return base::fail(evidence());
  return std::move(read.value());
}

base::Result<ReservationRecord, MigrationError> read_reservation_record(std::string_view bytes) {
  auto read = parse_record_json<ReservationRecord>(bytes);
  if (!read.ok()) return base::fail(evidence());
  return std::move(read.value());
}

base::Result<ClientTransaction, MigrationError> read_client_transaction(std::string_view bytes) {
  if (bytes.size() > 16'384) return base::fail(evidence());
  auto read = parse_record_json<ClientTransaction>(bytes);
  if (!read.ok()) return base::fail(evidence());
  return std::move(read.value());
}

}  // namespace quorvan::migration
