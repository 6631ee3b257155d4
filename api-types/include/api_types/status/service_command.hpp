/*
 * A command is a variant over small payload structs, and its JSON form is an object with the
 * variant's name under one key and the payload under another. The reader takes a request body,
 * picks the alternative by its name and fills the payload through that struct's field table.
 * Commands without data share a base class, while those with data have a RecordTraits
 * specialisation each. The list of alternatives and the table of names at the end have the same
 * order and must be changed together.
 */
#pragma once

// The development mode's local commands: `V1ServiceCommand`, the body of the local HTTP command
// API, with every payload it carries. All records here skip keys they do not know.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/pipe/routing_config.hpp"
#include "api_types/status/start_lease.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// One connection intent of the client; intents are ordered by generation, then attempt.
struct V1ConnectionIntent {
  // Generation outranks attempt: generation 3, attempt 9 comes before generation 4, attempt 0. The
  // type defines only equality, so code that needs the order has to compare the two members in
  // this sequence.
  std::uint64_t generation = 0;  // reading of the machine-wide connection-intent counter
  std::uint64_t attempt = 0;

  friend bool operator==(const V1ConnectionIntent&, const V1ConnectionIntent&) = default;
};

// Base of the commands without data; all values of one such command are equal.
template <class Self>
struct UnitCommand : base::json::UnitVariant {
  // Taking Self, and not the base, means that only two values of the same command compare here.
  // Argument-dependent lookup finds the function through the base class, which gives std::variant
  // the comparison it needs for each alternative.
  friend bool operator==(const Self&, const Self&) { return true; }
};

// The payloads, one per variant; known by their variant names inside V1ServiceCommand.
namespace service_command {

// Carries everything for a start in one value. `game` and `primary` must be given; the optionals
// may be missing, and an empty `standby` is not the same as an offer with empty contents. The
// defaulted comparison works only while each member type can itself be compared.
struct Start {
  bool manual = false;  // an explicit Connect by the user
  V1GameSelection game;
  V1TransportOffer primary;
  std::optional<V1TransportOffer> standby;
  std::optional<V1RoutingConfig> routing;
  std::optional<V1ServerTime> server_time;
  std::optional<V1StartLease> lease;

  friend bool operator==(const Start&, const Start&) = default;
};
struct ReserveStart : UnitCommand<ReserveStart> {};
// Differs from ReserveStart by carrying the intent, so it is a payload with a field table and not
// a unit command.
struct ReserveStartIntent {
  V1ConnectionIntent intent;

  friend bool operator==(const ReserveStartIntent&, const ReserveStartIntent&) = default;
};
// Withdraws every connection intent up to and including `through`.
struct StopIntent {
  // The limit is inclusive: with 7, intent 7 is withdrawn along with those before it. It is one
  // number and holds no separate attempt.
  std::uint64_t through = 0;

  friend bool operator==(const StopIntent&, const StopIntent&) = default;
};
// Has the same single member as StopThrough, so only the type, and in JSON the command name, tells
// them apart. Two commands with equal leases but different types are not equal. Unlike in Start,
// the lease is not optional here.
struct StopSession {
  V1StartLease lease;

  friend bool operator==(const StopSession&, const StopSession&) = default;
};
struct StopThrough {
  V1StartLease lease;

  friend bool operator==(const StopThrough&, const StopThrough&) = default;
};
// request_seq is optional, so a path can be offered without naming a request. Check for presence
// and not for 0, since 0 can be a given number.
struct AddPath {
  V1TransportOffer offer;
  std::optional<std::uint64_t> request_seq;
  std::optional<std::string> session_group;
  std::optional<V1ServerTime> server_time;

  friend bool operator==(const AddPath&, const AddPath&) = default;
};
// The counterpart that reports no path: here request_seq is required, because a failure without
// its request would refer to nothing. session_group stays optional, as in AddPath.
struct PathRequestFailed {
  std::uint64_t request_seq = 0;
  std::string reason;
  std::optional<std::string> session_group;

  friend bool operator==(const PathRequestFailed&, const PathRequestFailed&) = default;
};
struct Stop : UnitCommand<Stop> {};
struct PrepareUpdate : UnitCommand<PrepareUpdate> {};
struct CancelUpdate : UnitCommand<CancelUpdate> {};
struct Status : UnitCommand<Status> {};
// Takes a primary and an optional standby like Start, but no game, routing or lease. request_seq
// is required here, in contrast to AddPath.
struct AddGroup {
  std::uint64_t request_seq = 0;
  std::optional<std::string> route_set_id;
  V1TransportOffer primary;
  std::optional<V1TransportOffer> standby;
  std::optional<V1ServerTime> server_time;

  friend bool operator==(const AddGroup&, const AddGroup&) = default;
};
struct GroupRequestFailed {
  std::uint64_t request_seq = 0;
  std::string reason;

  friend bool operator==(const GroupRequestFailed&, const GroupRequestFailed&) = default;
};
struct ResetRoutes : UnitCommand<ResetRoutes> {};
// Routing is required here, although Start may leave it out. `optimize` starts as false, so the
// plain form of the command changes the routing without asking for more.
struct UpdateRouting {
  V1RoutingConfig routing;
  bool optimize = false;

  friend bool operator==(const UpdateRouting&, const UpdateRouting&) = default;
};
// `after` must be given, while timeout_ms is defaulted and starts at 0. A caller that leaves the
// timeout out therefore gets 0 and not some longer standard wait.
struct WaitStatus {
  std::uint64_t after = 0;  // the status revision the caller last saw
  std::uint32_t timeout_ms = 0;

  friend bool operator==(const WaitStatus&, const WaitStatus&) = default;
};
struct WatchGames {
  std::uint64_t revision = 0;  // 0 reads as given; the revision gate refuses it
  // The key is required but the list may be empty, so watching no games is stated with an empty
  // list and not by leaving the key out.
  std::vector<V1WatchedGame> games;
  std::uint32_t lease_ms = 0;

  friend bool operator==(const WatchGames&, const WatchGames&) = default;
};

}  // namespace service_command

// The aliases name the same types as service_command does, so traits specialised for
// V1ServiceCommand::Start also serve service_command::Start. Defining the payloads at namespace
// scope makes them complete, initialisers included, before the variant below uses them.
struct V1ServiceCommand {
  using Start = service_command::Start;
  using ReserveStart = service_command::ReserveStart;
  using ReserveStartIntent = service_command::ReserveStartIntent;
  using StopIntent = service_command::StopIntent;
  using StopSession = service_command::StopSession;
  using StopThrough = service_command::StopThrough;
  using AddPath = service_command::AddPath;
  using PathRequestFailed = service_command::PathRequestFailed;
  using Stop = service_command::Stop;
  using PrepareUpdate = service_command::PrepareUpdate;
  using CancelUpdate = service_command::CancelUpdate;
  using Status = service_command::Status;
  using AddGroup = service_command::AddGroup;
  using GroupRequestFailed = service_command::GroupRequestFailed;
  using ResetRoutes = service_command::ResetRoutes;
  using UpdateRouting = service_command::UpdateRouting;
  using WaitStatus = service_command::WaitStatus;
  using WatchGames = service_command::WatchGames;

  // The position of each alternative matches its row in EnumTraits: Start is 0, Stop is 8 and
  // WatchGames is 17. Inserting one in the middle shifts the index of those after it, so the row
  // must go in at the same place.
  std::variant<Start, ReserveStart, ReserveStartIntent, StopIntent, StopSession, StopThrough,
               AddPath, PathRequestFailed, Stop, PrepareUpdate, CancelUpdate, Status, AddGroup,
               GroupRequestFailed, ResetRoutes, UpdateRouting, WaitStatus, WatchGames>
      value;

  // std::variant compares the active alternative first and the payload second, so Stop and Status
  // differ although neither holds data.
  friend bool operator==(const V1ServiceCommand&, const V1ServiceCommand&) = default;
};

// What every struct variant's payload shares: read from an object only, unknown keys skipped.
struct CommandPayloadTraits {
  // Specialisations inherit these two constants and add only their name and fields. A change here
  // reaches all twelve payloads with data.
  static constexpr base::json::RecordShape shape = base::json::RecordShape::variant_payload;
  static constexpr base::json::UnknownKeys unknown_keys = base::json::UnknownKeys::skip;
};

// Reads one local HTTP command body; the error records the path of the failing value.
base::Result<V1ServiceCommand, base::json::ReadError> read_v1_service_command(
    std::string_view body);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// Stands on its own instead of inheriting CommandPayloadTraits, because an intent is a named
// record nested in a payload and not a payload itself. It must therefore repeat the skip rule.
template <>
struct RecordTraits<api_types::V1ConnectionIntent> {
  using T = api_types::V1ConnectionIntent;
  static constexpr std::string_view name = "V1ConnectionIntent";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("generation", &T::generation),
      required("attempt", &T::attempt),
  };
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::Start> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::Start;
  static constexpr std::string_view name = "V1ServiceCommand::Start";
  // clang-format off
  static constexpr auto fields = std::tuple{
      defaulted("manual", &T::manual),
      required("game", &T::game),
      required("primary", &T::primary),
      optional("standby", &T::standby),
      optional("routing", &T::routing),
      optional("server_time", &T::server_time),
      optional("lease", &T::lease),
  };
  // clang-format on
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::ReserveStartIntent>
    : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::ReserveStartIntent;
  static constexpr std::string_view name = "V1ServiceCommand::ReserveStartIntent";
  static constexpr auto fields = std::tuple{required("intent", &T::intent)};
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::StopIntent> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::StopIntent;
  static constexpr std::string_view name = "V1ServiceCommand::StopIntent";
  static constexpr auto fields = std::tuple{required("through", &T::through)};
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::StopSession> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::StopSession;
  static constexpr std::string_view name = "V1ServiceCommand::StopSession";
  static constexpr auto fields = std::tuple{required("lease", &T::lease)};
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::StopThrough> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::StopThrough;
  static constexpr std::string_view name = "V1ServiceCommand::StopThrough";
  static constexpr auto fields = std::tuple{required("lease", &T::lease)};
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::AddPath> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::AddPath;
  static constexpr std::string_view name = "V1ServiceCommand::AddPath";
  // `offer` is the only required key, so the smallest valid payload holds just the offer.
  static constexpr auto fields = std::tuple{
      required("offer", &T::offer),
      optional("request_seq", &T::request_seq),
      optional("session_group", &T::session_group),
      optional("server_time", &T::server_time),
  };
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::PathRequestFailed>
    : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::PathRequestFailed;
  static constexpr std::string_view name = "V1ServiceCommand::PathRequestFailed";
  static constexpr auto fields = std::tuple{
      required("request_seq", &T::request_seq),
      required("reason", &T::reason),
      optional("session_group", &T::session_group),
  };
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::AddGroup> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::AddGroup;
  static constexpr std::string_view name = "V1ServiceCommand::AddGroup";
  // clang-format off
  static constexpr auto fields = std::tuple{
      required("request_seq", &T::request_seq),
      optional("route_set_id", &T::route_set_id),
      required("primary", &T::primary),
      optional("standby", &T::standby),
      optional("server_time", &T::server_time),
  };
  // clang-format on
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::GroupRequestFailed>
    : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::GroupRequestFailed;
  static constexpr std::string_view name = "V1ServiceCommand::GroupRequestFailed";
  static constexpr auto fields = std::tuple{
      required("request_seq", &T::request_seq),
      required("reason", &T::reason),
  };
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::UpdateRouting> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::UpdateRouting;
  static constexpr std::string_view name = "V1ServiceCommand::UpdateRouting";
  static constexpr auto fields = std::tuple{
      required("routing", &T::routing),
      defaulted("optimize", &T::optimize),
  };
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::WaitStatus> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::WaitStatus;
  static constexpr std::string_view name = "V1ServiceCommand::WaitStatus";
  static constexpr auto fields = std::tuple{
      required("after", &T::after),
      defaulted("timeout_ms", &T::timeout_ms),
  };
};

template <>
struct RecordTraits<api_types::V1ServiceCommand::WatchGames> : api_types::CommandPayloadTraits {
  using T = api_types::V1ServiceCommand::WatchGames;
  static constexpr std::string_view name = "V1ServiceCommand::WatchGames";
  // `revision` is defaulted with an initial 0, so a body that leaves it out looks the same as one
  // that gives 0. Making it required would turn a missing revision into a read error instead.
  static constexpr auto fields = std::tuple{
      defaulted("revision", &T::revision),
      required("games", &T::games),
      required("lease_ms", &T::lease_ms),
  };
};

// Only the commands with data have a field table above. The six unit commands appear just here, by
// name, and rely on their UnitVariant base to be known as having no payload fields.
template <>
struct EnumTraits<api_types::V1ServiceCommand> {
  static constexpr std::string_view name = "V1ServiceCommand";
  // With these two keys, a StopIntent up to 7 reads from
  // {"command":"stop_intent","payload":{"through":7}}.
  static constexpr std::string_view tag_key = "command";
  static constexpr std::string_view content_key = "payload";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  // Each row pairs the name used in JSON with the C++ name, in the order of the variant's
  // alternatives. Two swapped rows would still compile but select the wrong payload type. The
  // count is written out, so a nineteenth row does not compile until 18 is raised.
  static constexpr std::array<VariantName, 18> variants = {{
      {"start", "Start"},
      {"reserve_start", "ReserveStart"},
      {"reserve_start_intent", "ReserveStartIntent"},
      {"stop_intent", "StopIntent"},
      {"stop_session", "StopSession"},
      {"stop_through", "StopThrough"},
      {"add_path", "AddPath"},
      {"path_request_failed", "PathRequestFailed"},
      {"stop", "Stop"},
      {"prepare_update", "PrepareUpdate"},
      {"cancel_update", "CancelUpdate"},
      {"status", "Status"},
      {"add_group", "AddGroup"},
      {"group_request_failed", "GroupRequestFailed"},
      {"reset_routes", "ResetRoutes"},
      {"update_routing", "UpdateRouting"},
      {"wait_status", "WaitStatus"},
      {"watch_games", "WatchGames"},
  }};
};

}  // namespace quorvan::base::json
