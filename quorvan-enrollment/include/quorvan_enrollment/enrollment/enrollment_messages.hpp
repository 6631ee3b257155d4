#pragma once

// The records the device enrollment exchanges with the backend besides those the credential
// files store: the challenge the "begin" operation returns, the finish proof, the small request
// bodies, and the registered-device and registered-installation replies; and the request paths.
// Same rules as every enrollment record: compact objects, members in the listed order, byte
// arrays as decimal numbers, null for an absent optional value; readers refuse unknown or
// repeated members and trailing text other than white space. These are the one declaration of
// each: the wire probe and the fuzzers read the same records the enrollment does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "quorvan_enrollment/enrollment/credential_records.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

struct EnrollmentChallenge {
  std::uint32_t schema = 0;
  Binding binding;
  Id16 request{};
  Digest32 csr_sha256{};
  std::optional<Digest32> previous;
  std::optional<Id16> replace_installation;
  Digest32 nonce{};
  Digest32 server_key{};
  std::uint64_t expires_at = 0;
};

struct EnrollmentProof {
  Digest32 device_proof{};
  Id16 request{};
  std::vector<std::uint8_t> tls_proof;
  friend bool operator==(const EnrollmentProof&, const EnrollmentProof&) = default;
};

struct FinishBody {
  Id16 installation{};
  EnrollmentProof proof;
};

struct StatusBody {
  Id16 installation{};
  Digest32 leaf_sha256{};
};

struct Registered {
  std::string registered_device_id;
};

struct RegisteredInstallation {
  std::optional<Id16> installation;
};

// The body of the "installation" operation.
inline constexpr std::string_view kInstallationBody = "{}";

inline constexpr std::string_view kRegisteredDevicePath = "/v1/gen2/registered-device";
inline constexpr std::size_t kRegisteredDeviceReplyLimit = 4'096;
inline constexpr std::size_t kEnrollmentReplyLimit = 65'536;

// "/v1/gen2/enrollment/" and the operation; only "installation", "begin", "finish", "status",
// "revoke" and "retire" are accepted, anything else fails before a request is built.
base::Result<std::string> enrollment_operation_path(std::string_view operation);

// Reads one reply record; any refusal of the reader is Evidence.
template <class T>
base::Result<T, MigrationError> read_enrollment_reply(std::string_view text) {
  auto read = base::json::read_json<T>(text);
  if (!read.ok()) return base::fail(MigrationError::Evidence);
  return std::move(read).value();
}

}  // namespace quorvan::quorvan_enrollment

namespace quorvan::base::json {

template <>
struct RecordTraits<quorvan_enrollment::EnrollmentChallenge> {
  using T = quorvan_enrollment::EnrollmentChallenge;
  static constexpr std::string_view name = "Challenge";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("binding", &T::binding),
      required("request", &T::request),
      required("csr_sha256", &T::csr_sha256),
      optional("previous", &T::previous),
      optional("replace_installation", &T::replace_installation),
      required("nonce", &T::nonce),
      required("server_key", &T::server_key),
      required("expires_at", &T::expires_at),
  };
};

template <>
struct RecordTraits<quorvan_enrollment::EnrollmentProof> {
  using T = quorvan_enrollment::EnrollmentProof;
  static constexpr std::string_view name = "EnrollmentProof";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("device_proof", &T::device_proof),
      required("request", &T::request),
      required("tls_proof", &T::tls_proof),
  };
};

template <>
struct RecordTraits<quorvan_enrollment::FinishBody> {
  using T = quorvan_enrollment::FinishBody;
  static constexpr std::string_view name = "FinishBody";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("installation", &T::installation),
      required("proof", &T::proof),
  };
};

template <>
struct RecordTraits<quorvan_enrollment::StatusBody> {
  using T = quorvan_enrollment::StatusBody;
  static constexpr std::string_view name = "StatusBody";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("installation", &T::installation),
      required("leaf_sha256", &T::leaf_sha256),
  };
};

template <>
struct RecordTraits<quorvan_enrollment::Registered> {
  using T = quorvan_enrollment::Registered;
  static constexpr std::string_view name = "Registered";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("registered_device_id", &T::registered_device_id),
  };
};

template <>
struct RecordTraits<quorvan_enrollment::RegisteredInstallation> {
  using T = quorvan_enrollment::RegisteredInstallation;
  static constexpr std::string_view name = "RegisteredInstallation";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      optional("installation", &T::installation),
  };
};

}  // namespace quorvan::base::json
