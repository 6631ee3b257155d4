#include "quorvan_migration/precommit_lease.hpp"

#include "base/hex.hpp"
#include "store_records_json.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<migration::LeaseData> {
  using T = migration::LeaseData;
  static constexpr std::string_view name = "LeaseData";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("installation", &T::installation),
      required("binding", &T::binding),
      required("anchor", &T::anchor),
      required("nonce", &T::nonce),
      required("parent_pid", &T::parent_pid),
      required("parent_created", &T::parent_created),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::migration {

base::Result<std::string, MigrationError> encode_lease_data(const LeaseData& lease) {
  std::string text = base::json::write_json(lease);
  if (text.empty()) return base::fail(MigrationError::Evidence);
  return text;
}

base::Result<LeaseData, MigrationError> parse_lease_data(std::string_view text) {
  auto read = base::json::read_json<LeaseData>(text);
  if (!read.ok()) return base::fail(MigrationError::Evidence);
  return std::move(read).value();
}

std::string nonce_text(const Id16& nonce) {
  return base::hex_encode(nonce);
}

std::string precommit_pipe_name(const Id16& nonce) {
  return "\\\\.\\pipe\\Quorvan.Gen2.Precommit." + nonce_text(nonce);
}

std::string precommit_lease_file_name(const Id16& nonce) {
  return "public-precommit-" + nonce_text(nonce) + ".lease";
}

std::array<std::string, 3> precommit_service_arguments(const LeaseData& lease) {
  return {"--public-precommit", nonce_text(lease.nonce), std::to_string(lease.parent_pid)};
}

}  // namespace quorvan::migration
