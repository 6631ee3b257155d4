/*
 * Defines what a client may ask over the request pipe and how each request is laid out in JSON.
 * V1Gen2ClientRequest is the envelope: an id, an optional service epoch and one
 * V1Gen2ClientCommand, whose variant holds exactly one of five payloads. RecordTraits
 * specialisations list the keys of each record, and EnumTraits gives the command its tag and
 * content keys. The client writes the envelope with write_gen2_client_request after its checks,
 * and the service turns the message back into these types with read_v1_gen2_client_request_json.
 */
#pragma once

// Requests of the production request pipe, as the route service reads them. Every record here
// refuses keys it does not know.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// The route service's request pipe and the service that serves it.
inline constexpr std::string_view kGen2PipeName = "\\\\.\\pipe\\Quorvan-V1-Gen2";
inline constexpr std::string_view kRouteServiceName = "QuorvanGen2RouteService";

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Account credentials the client hands to the route service.
struct V1Gen2CredentialsRequest {
  bool refresh = false;  // renewal of credentials already accepted under the same service epoch
  std::string assertion;
  std::string bearer;
};

// `route_city` is optional, so no choice differs from an empty text. The two lists have no such
// third state: an empty list is all they can say.
struct V1Gen2SelectedGame {
  std::string slug;
  std::optional<std::string> route_city;
  std::vector<std::string> relay_path;
  std::vector<std::string> verified_paths;
};

// The direct, status and diagnostics commands each carry a `selection_revision` that refers to a
// selection by this number, so they depend on a selection having been sent before them.
struct V1Gen2Selection {
  std::uint64_t revision = 0;
  std::vector<V1Gen2SelectedGame> games;
};

// Play one application directly, without routing, for its current run.
struct V1Gen2Direct {
  Bytes32 application{};
  std::uint64_t selection_generation = 0;
  std::uint64_t selection_revision = 0;
  std::uint64_t intent_revision = 0;
};

struct V1Gen2StatusRequest {
  std::uint64_t selection_revision = 0;
};

// One page of diagnostic events for one application.
struct V1Gen2DiagnosticRequest {
  std::uint64_t selection_revision = 0;
  Bytes32 application{};
  std::uint64_t scope = 0;
  // Decides which kind of request this is. Without a value it is a first request, and both cursors
  // must be 0. With one it continues a page, and 16 zero bytes do not count as an epoch. So no
  // epoch with native_after 5 fails is_valid_gen2_diagnostic_request.
  std::optional<Bytes16> driver_epoch;
  std::uint64_t native_after = 0;
  std::uint64_t service_after = 0;
  std::uint32_t limit = 0;
};

// Wrapping the variant in a struct gives EnumTraits a type of its own to specialise. A default
// command is not empty: it holds the first alternative, a credentials request with `refresh` false
// and two empty texts, so set `value` before use.
struct V1Gen2ClientCommand {
  std::variant<V1Gen2CredentialsRequest, V1Gen2Selection, V1Gen2Direct, V1Gen2StatusRequest,
               V1Gen2DiagnosticRequest>
      value;
};

struct V1Gen2ClientRequest {
  // The client fills this with 64 random bits, so it uses the full range of the type. Do not
  // narrow it, and do not treat 0 as a sign that no id was set.
  std::uint64_t request_id = 0;
  // Has no value while the client has not yet learned an epoch from an acknowledgement. A
  // credentials refresh cannot be sent that way: it must carry the epoch of the earlier
  // authenticated exchange.
  std::optional<Bytes16> service_epoch;
  V1Gen2ClientCommand request;
};

// One request pipe message in, the request or the reading error out.
base::Result<V1Gen2ClientRequest, base::json::ReadError> read_v1_gen2_client_request_json(
    std::string_view bytes);
base::Result<V1Gen2Selection, base::json::ReadError> read_v1_gen2_selection_json(
    std::string_view text);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1Gen2CredentialsRequest> {
  using T = api_types::V1Gen2CredentialsRequest;
  static constexpr std::string_view name = "V1Gen2CredentialsRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("refresh", &T::refresh),
      required("assertion", &T::assertion),
      required("bearer", &T::bearer),
  };
};

// The lists follow different rules: an empty `relay_path` is left out of the text, while
// `verified_paths` must have its key even when the list is empty.
template <>
struct RecordTraits<api_types::V1Gen2SelectedGame> {
  using T = api_types::V1Gen2SelectedGame;
  static constexpr std::string_view name = "V1Gen2SelectedGame";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      // Written only when there is a route choice; read as none when absent.
      absent_by_default("route_city", &T::route_city),
      omitted_when_empty("relay_path", &T::relay_path),
      required("verified_paths", &T::verified_paths),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2Selection> {
  using T = api_types::V1Gen2Selection;
  static constexpr std::string_view name = "V1Gen2Selection";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("revision", &T::revision),
      required("games", &T::games),
  };
};

// Marked as a variant payload and named after the command enum, as is the status record. The other
// three payloads are plain named records.
template <>
struct RecordTraits<api_types::V1Gen2Direct> {
  using T = api_types::V1Gen2Direct;
  static constexpr std::string_view name = "V1Gen2ClientCommand::Direct";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("application", &T::application),
      required("selection_generation", &T::selection_generation),
      required("selection_revision", &T::selection_revision),
      required("intent_revision", &T::intent_revision),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2StatusRequest> {
  using T = api_types::V1Gen2StatusRequest;
  static constexpr std::string_view name = "V1Gen2ClientCommand::Status";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("selection_revision", &T::selection_revision),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2DiagnosticRequest> {
  using T = api_types::V1Gen2DiagnosticRequest;
  static constexpr std::string_view name = "V1Gen2DiagnosticRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("selection_revision", &T::selection_revision),
      required("application", &T::application),
      required("scope", &T::scope),
      optional("driver_epoch", &T::driver_epoch),
      required("native_after", &T::native_after),
      required("service_after", &T::service_after),
      required("limit", &T::limit),
  };
};

// The tag goes under "command" and the payload under "data", side by side. A status request for
// revision 7 thus reads {"command":"status","data":{"selection_revision":7}}.
template <>
struct EnumTraits<api_types::V1Gen2ClientCommand> {
  static constexpr std::string_view name = "V1Gen2ClientCommand";
  static constexpr std::string_view tag_key = "command";
  static constexpr std::string_view content_key = "data";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The entries name no types, so only position links them to the alternatives of
  // V1Gen2ClientCommand::value: index 0 is credentials, index 3 is status. Reordering one list
  // without the other would attach tags to the wrong payloads. A new command needs an entry at the
  // same index in both, and the array size raised from 5.
  static constexpr std::array<VariantName, 5> variants = {{
      {"credentials", "Credentials"},
      {"selection", "Selection"},
      {"direct", "Direct"},
      {"status", "Status"},
      {"diagnostics", "Diagnostics"},
  }};
};

template <>
struct RecordTraits<api_types::V1Gen2ClientRequest> {
  using T = api_types::V1Gen2ClientRequest;
  static constexpr std::string_view name = "V1Gen2ClientRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      optional("service_epoch", &T::service_epoch),
      required("request", &T::request),
  };
};

}  // namespace quorvan::base::json
