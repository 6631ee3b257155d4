/*
 * Gives the install library's binding and identity records their C++ form and their JSON key
 * lists. Issued nests an InstallationBinding, so reading an identity also reads the binding it
 * belongs to, while TransactionBinding stands apart. Each of the three has its own read function,
 * which returns the record or a ReadError.
 */
#pragma once

// Install-library records the route service reads: the transaction binding of the precommit
// exchange, and the issued identity with its installation binding. All refuse unknown keys.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// Also a member of runtime_pipe::Request, which the service echoes in its runtime replies. A key
// changed here therefore changes those replies as well as the precommit exchange.
struct TransactionBinding {
  std::array<std::uint8_t, 16> transaction{};
  std::uint64_t sequence = 0;
  std::array<std::uint8_t, 16> boot{};
  std::array<std::uint8_t, 32> candidate{};
};

// The account and the two device values are texts of any length, but `installation` is exactly 16
// bytes, and a default record holds zeros there.
struct InstallationBinding {
  std::string account;
  std::string device;
  std::string registered_device;
  std::array<std::uint8_t, 16> installation{};
  std::uint64_t generation = 0;
};

// The issued identity: certificate and the binding it was issued for.
struct Issued {
  std::uint32_t schema = 0;
  InstallationBinding binding;
  std::array<std::uint8_t, 16> request{};
  std::array<std::uint8_t, 32> leaf_sha256{};
  std::array<std::uint8_t, 32> ca_sha256{};
  std::uint64_t not_before = 0;
  std::uint64_t expires_at = 0;
  std::string certificate_pem;
};

base::Result<TransactionBinding, base::json::ReadError> read_transaction_binding_json(
    std::string_view text);
base::Result<InstallationBinding, base::json::ReadError> read_installation_binding_json(
    std::string_view text);
base::Result<Issued, base::json::ReadError> read_issued_json(std::string_view text);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::TransactionBinding> {
  using T = api_types::TransactionBinding;
  // The same text is the `service_name` of InstallationBinding below, so "Binding" alone does not
  // tell which of the two records is meant.
  static constexpr std::string_view name = "Binding";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("transaction", &T::transaction),
      required("sequence", &T::sequence),
      required("boot", &T::boot),
      required("candidate", &T::candidate),
  };
};

template <>
struct RecordTraits<api_types::InstallationBinding> {
  using T = api_types::InstallationBinding;
  // This record has two names, and the C++ type name is neither of them. Keep both when renaming
  // the type.
  static constexpr std::string_view name = "EnrollmentBinding";
  static constexpr std::string_view service_name = "Binding";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("account", &T::account),
      required("device", &T::device),
      required("registered_device", &T::registered_device),
      required("installation", &T::installation),
      required("generation", &T::generation),
  };
};

// The strict key rule holds at both levels: an unknown key inside `binding` is refused by that
// record's own table, one beside it by this table.
template <>
struct RecordTraits<api_types::Issued> {
  using T = api_types::Issued;
  static constexpr std::string_view name = "Issued";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Read the entries across each row, not down the columns: schema, binding, request, leaf_sha256
  // and so on, which is the order of the struct.
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),         required("binding", &T::binding),
      required("request", &T::request),       required("leaf_sha256", &T::leaf_sha256),
      required("ca_sha256", &T::ca_sha256),   required("not_before", &T::not_before),
      required("expires_at", &T::expires_at), required("certificate_pem", &T::certificate_pem),
  };
};

}  // namespace quorvan::base::json
