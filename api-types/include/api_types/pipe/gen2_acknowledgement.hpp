#pragma once

// The route service's reply to every request of the request pipe. Keys that carry nothing are
// left out where the record says so. The service's reader (used to check written text) refuses
// unknown keys everywhere; the client's (gen2_acknowledgement_reading.hpp) refuses them only in
// the records whose traits give `client_unknown_keys`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

// The framing of the request pipe carries at most this many bytes of acknowledgement text.
inline constexpr std::size_t kGen2AcknowledgementLimit = 131072;

enum class V1Gen2AcknowledgementState : std::uint8_t { accepted_data, refused };

enum class V1Gen2Refusal : std::uint8_t {
  request_refused,
  clock_out_of_range,
  enrollment_pending,
  no_session,
};

enum class V1Gen2UdpGuard : std::uint8_t { unknown_unprotected, guard_present_bounded };

struct V1Gen2Unavailable : base::json::UnitVariant {};

struct V1Gen2TcpReadyRestartRequired {
  std::uint64_t scope = 0;
  std::uint64_t policy_generation = 0;
  std::uint64_t grant_sequence = 0;
  std::uint32_t remaining_ms = 0;
  V1Gen2UdpGuard udp_guard = V1Gen2UdpGuard::unknown_unprotected;
};

// Written as one object whose first key `state` names the variant.
struct V1Gen2ApplicationState {
  std::variant<V1Gen2Unavailable, V1Gen2TcpReadyRestartRequired> value;
};

struct V1Gen2ApplicationStatus {
  std::string slug;
  std::optional<std::array<std::uint8_t, 32>> application;
  V1Gen2ApplicationState status;
};

struct V1Gen2StopOrigin {
  std::string kind;
  std::string op;
  std::optional<std::uint32_t> ntstatus;
  std::optional<std::uint32_t> win32;
};

struct V1Gen2SetupFailure {
  std::string slug;
  std::uint16_t step = 0;
  std::optional<std::uint32_t> native;
  std::optional<std::uint32_t> ntstatus;
  std::uint16_t attempts = 0;
  std::optional<std::uint16_t> driver_step;
  std::optional<std::uint32_t> driver_status;
  std::optional<V1Gen2StopOrigin> stop_origin;
};

struct V1Gen2RelayMetrics {
  std::uint16_t ping_ms = 0;
  std::optional<std::uint16_t> jitter_ms;
  std::uint16_t loss_permille = 0;
  friend bool operator==(const V1Gen2RelayMetrics&, const V1Gen2RelayMetrics&) = default;
};

struct V1Gen2RelayQuality {
  std::string slug;
  V1Gen2RelayMetrics metrics;
};

struct V1Gen2MapDestination {
  std::uint32_t destination = 0;  // the host's value, copied
  std::optional<std::uint16_t> direct_icmp_ms;
  std::vector<std::string> relays;
  std::optional<V1Gen2RelayMetrics> relay_metrics;
};

// Every member is left out while it carries nothing, so an empty notice is "{}".
struct V1Gen2Notice {
  std::vector<std::string> close_game_to_resume;
  bool stopping_in_background = false;
  bool routing_paused = false;
  bool direct_pending = false;
  std::vector<std::string> game_files_changing;
  std::vector<std::string> game_files_missing;
  std::vector<std::string> playing_direct;
  std::map<std::string, std::string> direct_reasons;
  std::vector<V1Gen2RelayQuality> relay_quality;
  std::map<std::string, V1Gen2MapDestination> udp_routes;
};

struct V1Gen2Acknowledgement {
  std::uint64_t request_id = 0;
  std::optional<std::uint64_t> selection_revision;
  std::array<std::uint8_t, 16> service_epoch{};
  V1Gen2AcknowledgementState state = V1Gen2AcknowledgementState::accepted_data;
  std::uint32_t status_budget_ms = 0;
  std::optional<V1Gen2Refusal> refusal;
  std::vector<V1Gen2ApplicationStatus> applications;
  std::optional<V1Gen2DiagnosticPage> diagnostics;
  std::vector<std::string> unavailable_games;
  std::vector<V1Gen2SetupFailure> setup_failures;
  std::optional<V1Gen2Notice> notice;
};

// Appends the acknowledgement's JSON text to `out`.
void write_v1_gen2_acknowledgement_json(const V1Gen2Acknowledgement& ack, std::string& out);

// The acknowledgement as it may be sent on the pipe: its text when it fits the framing limit,
// else a failure (the request handling then sends nothing).
base::Result<std::string> encode_v1_gen2_acknowledgement_reply(const V1Gen2Acknowledgement& ack);

// Used to check written text: the route service's rules. The client reads a reply with
// decode_gen2_acknowledgement (gen2_acknowledgement_reading.hpp).
base::Result<V1Gen2Acknowledgement, base::json::ReadError> read_v1_gen2_acknowledgement_json(
    std::string_view text);

// The client's reading of an application state already buffered (gen2_application_state.hpp).
base::json::ReadStatus read_v1_gen2_application_state(const base::json::TapeValue& value,
                                                      V1Gen2ApplicationState& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct StringEnumTraits<api_types::V1Gen2AcknowledgementState> {
  static constexpr std::string_view name = "V1Gen2AcknowledgementState";
  static constexpr std::array<std::string_view, 2> names = {"accepted_data", "refused"};
};

template <>
struct StringEnumTraits<api_types::V1Gen2Refusal> {
  static constexpr std::string_view name = "V1Gen2Refusal";
  static constexpr std::array<std::string_view, 4> names = {"request_refused", "clock_out_of_range",
                                                            "enrollment_pending", "no_session"};
};

template <>
struct StringEnumTraits<api_types::V1Gen2UdpGuard> {
  static constexpr std::string_view name = "V1Gen2UdpGuard";
  static constexpr std::array<std::string_view, 2> names = {"unknown_unprotected",
                                                            "guard_present_bounded"};
};

template <>
struct RecordTraits<api_types::V1Gen2TcpReadyRestartRequired> {
  using T = api_types::V1Gen2TcpReadyRestartRequired;
  static constexpr std::string_view name = "TcpReadyRestartRequired";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The client's reading of the state (read_v1_gen2_application_state) takes its keys, their
  // presence and this rule from here.
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("scope", &T::scope),
      required("policy_generation", &T::policy_generation),
      required("grant_sequence", &T::grant_sequence),
      required("remaining_ms", &T::remaining_ms),
      // The service always writes the guard; a client meeting a reply without one takes it as
      // unknown, unprotected.
      required("udp_guard", &T::udp_guard).for_client(Presence::defaulted),
  };
};

// The state as the route service writes and reads it back: the generic internally tagged form,
// on a twin of the state so that the state's own codec can choose by the reading side.
struct V1Gen2ServiceApplicationState {
  decltype(api_types::V1Gen2ApplicationState::value) value;
};

template <>
struct InternalTagTraits<V1Gen2ServiceApplicationState> {
  static constexpr std::string_view name = "V1Gen2ApplicationState";
  static constexpr std::string_view tag_key = "state";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr std::array<VariantName, 2> variants = {{
      {"unavailable", "Unavailable"},
      {"tcp_ready_restart_required", "TcpReadyRestartRequired"},
  }};
};

// Written and read by the service's rules as above; read by the client's rules with the
// client's own reader (read_v1_gen2_application_state), which also takes the array form.
template <>
struct Codec<api_types::V1Gen2ApplicationState> {
  using T = api_types::V1Gen2ApplicationState;
  using Service = Codec<V1Gen2ServiceApplicationState>;

  static std::string expected() { return Service::expected(); }
  static void write(Writer& w, const T& v) {
    Service::write(w, V1Gen2ServiceApplicationState{v.value});
  }
  static ReadStatus read(TextReader& r, T& out) {
    if (r.rules() == ReadRules::client) {
      auto peeked = r.parse_whitespace();
      if (!peeked) return r.peek_error(ErrorCode::eof_while_parsing_value);
      if (*peeked != '{' && *peeked != '[') return r.peek_invalid_type(expected());
      Tape whole;
      QUORVAN_JSON_TRY(read_tape(r, whole));
      return r.fixed(api_types::read_v1_gen2_application_state(whole.root(), out));
    }
    V1Gen2ServiceApplicationState read_back;
    QUORVAN_JSON_TRY(Service::read(r, read_back));
    out.value = std::move(read_back.value);
    return {};
  }
  // A buffered value is read by the route service's rules.
  static ReadStatus read(const TapeValue& v, T& out) {
    V1Gen2ServiceApplicationState read_back;
    QUORVAN_JSON_TRY(Service::read(v, read_back));
    out.value = std::move(read_back.value);
    return {};
  }
};

template <>
struct RecordTraits<api_types::V1Gen2ApplicationStatus> {
  using T = api_types::V1Gen2ApplicationStatus;
  static constexpr std::string_view name = "V1Gen2ApplicationStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      optional("application", &T::application),
      required("status", &T::status),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2StopOrigin> {
  using T = api_types::V1Gen2StopOrigin;
  static constexpr std::string_view name = "V1Gen2StopOrigin";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("kind", &T::kind),
      required("op", &T::op),
      omitted_when_absent("ntstatus", &T::ntstatus),
      omitted_when_absent("win32", &T::win32),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2SetupFailure> {
  using T = api_types::V1Gen2SetupFailure;
  static constexpr std::string_view name = "V1Gen2SetupFailure";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("step", &T::step),
      optional("native", &T::native),
      optional("ntstatus", &T::ntstatus),
      required("attempts", &T::attempts),
      omitted_when_absent("driver_step", &T::driver_step),
      omitted_when_absent("driver_status", &T::driver_status),
      omitted_when_absent("stop_origin", &T::stop_origin),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2RelayMetrics> {
  using T = api_types::V1Gen2RelayMetrics;
  static constexpr std::string_view name = "V1Gen2RelayMetrics";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("ping_ms", &T::ping_ms),
      optional("jitter_ms", &T::jitter_ms),
      required("loss_permille", &T::loss_permille),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2RelayQuality> {
  using T = api_types::V1Gen2RelayQuality;
  static constexpr std::string_view name = "V1Gen2RelayQuality";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("metrics", &T::metrics),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2MapDestination> {
  using T = api_types::V1Gen2MapDestination;
  static constexpr std::string_view name = "V1Gen2MapDestination";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("destination", &T::destination),
      omitted_when_absent("direct_icmp_ms", &T::direct_icmp_ms),
      required("relays", &T::relays),
      omitted_when_absent("relay_metrics", &T::relay_metrics),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2Notice> {
  using T = api_types::V1Gen2Notice;
  static constexpr std::string_view name = "V1Gen2Notice";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      omitted_when_empty("close_game_to_resume", &T::close_game_to_resume),
      omitted_when_false("stopping_in_background", &T::stopping_in_background),
      omitted_when_false("routing_paused", &T::routing_paused),
      omitted_when_false("direct_pending", &T::direct_pending),
      omitted_when_empty("game_files_changing", &T::game_files_changing),
      omitted_when_empty("game_files_missing", &T::game_files_missing),
      omitted_when_empty("playing_direct", &T::playing_direct),
      omitted_when_empty("direct_reasons", &T::direct_reasons),
      omitted_when_empty("relay_quality", &T::relay_quality),
      omitted_when_empty("udp_routes", &T::udp_routes),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2Acknowledgement> {
  using T = api_types::V1Gen2Acknowledgement;
  static constexpr std::string_view name = "V1Gen2Acknowledgement";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("request_id", &T::request_id),
      optional("selection_revision", &T::selection_revision),
      required("service_epoch", &T::service_epoch),
      required("state", &T::state),
      required("status_budget_ms", &T::status_budget_ms),
      optional("refusal", &T::refusal),
      required("applications", &T::applications),
      omitted_when_absent("diagnostics", &T::diagnostics),
      omitted_when_empty("unavailable_games", &T::unavailable_games),
      omitted_when_empty("setup_failures", &T::setup_failures),
      omitted_when_absent("notice", &T::notice),
  };
};

}  // namespace quorvan::base::json
