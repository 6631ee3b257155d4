/*
 * Finds a record name in one constant table and reads the JSON text as that row's type, reporting
 * acceptance or the reader's error text. known_records lists the same table, so each name it
 * returns is one that decode_record can find.
 */
#include "testing/wire_records.hpp"

#include <array>
#include <utility>

#include "api_types/gen2_pipe.hpp"
#include "api_types/install_bindings.hpp"
#include "api_types/route_claims.hpp"
#include "base/json/record.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/configuration_store.hpp"
#include "v1_data_plane/routing_config.hpp"

namespace quorvan::testing {
namespace {

using base::json::ErrorPaths;

template <class T>
DecodeOutcome decode_as(std::string_view text, ErrorPaths paths) {
  auto result = base::json::read_json<T>(text, paths);
  if (result) return {true, true, {}};
  return {true, false, result.error().text_with_path()};
}

struct Entry {
  std::string_view name;
  DecodeOutcome (*decode)(std::string_view);
};

// The path setting is a template argument because the lambda must stay free of captures to become
// a function pointer.
template <class T, ErrorPaths Paths = ErrorPaths::omit>
constexpr Entry entry(std::string_view name) {
  return {name, [](std::string_view text) { return decode_as<T>(text, Paths); }};
}

// V1RouteClaims is the one row that keeps error paths; the others use the default, omit.
constexpr std::array kEntries = {
    entry<api_types::V1Gen2ClientRequest>("V1Gen2ClientRequest"),
    entry<api_types::V1Gen2Selection>("V1Gen2Selection"),
    entry<api_types::V1RouteClaims, ErrorPaths::keep>("V1RouteClaims"),
    entry<api_types::TransactionBinding>("TransactionBinding"),
    entry<api_types::InstallationBinding>("InstallationBinding"),
    entry<api_types::Issued>("Issued"),
    entry<v1_data_plane::Authority>("Authority"),
    entry<v1_data_plane::Envelope>("Envelope"),
    entry<v1_data_plane::Configuration>("Configuration"),
    entry<v1_data_plane::Selector>("Selector"),
    entry<v1_data_plane::EncodedSelector>("EncodedSelector"),
    entry<v1_data_plane::Config>("Config"),
};

}  // namespace

DecodeOutcome decode_record(std::string_view record, std::string_view text) {
  for (const Entry& e : kEntries) {
    if (e.name == record) return e.decode(text);
  }
  // An unknown name gets the empty outcome, not a refusal with a text.
  return {};
}

std::vector<std::string_view> known_records() {
  std::vector<std::string_view> names;
  for (const Entry& e : kEntries) names.push_back(e.name);
  return names;
}

}  // namespace quorvan::testing
