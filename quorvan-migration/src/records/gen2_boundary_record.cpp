#include "quorvan_migration/records/gen2_boundary_record.hpp"

#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<migration::BoundaryFile> {
  using T = migration::BoundaryFile;
  static constexpr std::string_view name = "BoundaryFile";
  static constexpr auto fields = std::tuple{
      required("role", &T::role),
      required("path", &T::path),
      required("bytes", &T::bytes),
      required("sha256", &T::sha256),
  };
};

template <>
struct RecordTraits<migration::Boundary> {
  using T = migration::Boundary;
  static constexpr std::string_view name = "Boundary";
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("abi", &T::abi),
      required("baseline_id", &T::baseline_id),
      required("files", &T::files),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::migration {

base::Result<Boundary> parse_boundary_json(std::string_view text, BoundaryExtraKeys extra) {
  // The client's rules differ from the service's only in skipping unknown keys for these records.
  const auto rules = extra == BoundaryExtraKeys::skip ? base::json::ReadRules::client
                                                      : base::json::ReadRules::service;
  auto read = base::json::read_json<Boundary>(text, base::json::ErrorPaths::omit, rules);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

}  // namespace quorvan::migration
