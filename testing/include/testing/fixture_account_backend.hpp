#pragma once

// The account backend a Gen2 account session talks to, on a FixtureBackend: the authority
// status of one account, its registered device, the relay probe catalogue and initial route
// plans built from what each request asks, every reply dated. Each route has knobs for the
// failures its callers must handle: a status (with Retry-After), a reply that never comes, a
// body of a chosen size, a replaced body; and the account can change under a live session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend_requests.hpp"
#include "api_types/game_catalog.hpp"
#include "api_types/relay_network.hpp"
#include "api_types/relay_probe.hpp"
#include "api_types/route_estimate.hpp"
#include "api_types/route_plan.hpp"
#include "testing/fixture_backend.hpp"

namespace quorvan::testing {

// A sign-in's three-part assertion as the backend issues it: "v1e1", the unpadded base64url
// of {"sub": account}, and `signature`, which nothing on this side checks.
std::string account_assertion(std::string_view account, std::string_view signature);

struct FixtureRouteKnobs {
  std::optional<unsigned> status;          // a refusal with this status
  std::optional<std::string> retry_after;  // sent with the refusal
  bool stall = false;                      // no reply until the backend stops
  std::optional<std::string> body;         // sent in place of the built body
  std::optional<std::size_t> padded_to;    // the built body, padded with spaces to this size
  std::optional<std::string> date;         // sent as `Date` instead of now; empty: none sent
  std::chrono::milliseconds delay{0};      // the reply goes out this long after the request
  // The built body's object leads with a member no client lists ("later_field": 1), as a
  // later backend's reply would.
  bool later_member = false;

  static FixtureRouteKnobs refuse(unsigned status, std::optional<std::string> retry_after = {},
                                  std::optional<std::string> body = {}) {
    FixtureRouteKnobs k;
    k.status = status;
    k.retry_after = std::move(retry_after);
    k.body = std::move(body);
    return k;
  }
  static FixtureRouteKnobs stalled() {
    FixtureRouteKnobs k;
    k.stall = true;
    return k;
  }
  static FixtureRouteKnobs replaced(std::string body) {
    FixtureRouteKnobs k;
    k.body = std::move(body);
    return k;
  }
  static FixtureRouteKnobs dated(std::string date) {
    FixtureRouteKnobs k;
    k.date = std::move(date);
    return k;
  }
  static FixtureRouteKnobs delayed(std::chrono::milliseconds after) {
    FixtureRouteKnobs k;
    k.delay = after;
    return k;
  }
  static FixtureRouteKnobs padded(std::size_t size) {
    FixtureRouteKnobs k;
    k.padded_to = size;
    return k;
  }
};

// One exit a plan may choose: its relay id, the ingress the client measured, its route id.
struct FixturePlanExit {
  std::string ingress_ip;
  std::string logical_route_id = "lr1";
};

class FixtureAccountBackend {
 public:
  static constexpr const char* kAuthorityStatus = "/v1/gen2/authority-status";
  static constexpr const char* kRegisteredDevice = "/v1/gen2/registered-device";
  static constexpr const char* kProbeCatalog = "/v1/physical-relays/probes";
  static constexpr const char* kInitialRoutePlan = "/v1/gen2/initial-route-plan";
  static constexpr const char* kEndpointPermit = "/v1/gen2/endpoint-permit";
  static constexpr const char* kIssuedStatus = "/v1/gen2/enrollment/status";
  // The client's sign-in, its renewal and the account: each answer carries fresh tokens that
  // live for the set lifetime: the access token naming the account (`access_token`) and
  // "refresh-<n>".
  static constexpr const char* kClientLogin = "/v1/auth/client-login";
  static constexpr const char* kClientRefresh = "/v1/auth/client-refresh";
  static constexpr const char* kAccount = "/v1/account";
  // The PC's registration as a device of the account: the registered device id and the address
  // the request came from.
  static constexpr const char* kDeviceRegister = "/v1/device/register";
  // The end of the device's backend session; the body is not read by the client.
  static constexpr const char* kSessionStop = "/v1/session/stop";
  // The game catalogue, with its entity tag when one is set: a request naming that tag in
  // If-None-Match is answered 304 without a body.
  static constexpr const char* kGames = "/v1/games";
  // The first-generation route requests: answered with the body a test replaces (knobs), "{}"
  // otherwise.
  static constexpr const char* kSetTicket = "/v1/routes/set-ticket";
  static constexpr const char* kOptimize = "/v1/routes/optimize";
  static constexpr const char* kStandby = "/v1/routes/standby";
  static constexpr const char* kRecover = "/v1/routes/recover";
  // The relay network map, and the estimate of the route a request names: the one set for it,
  // else available at 30 ms.
  static constexpr const char* kRelayNetwork = "/v1/routes";
  static constexpr const char* kRouteEstimate = "/v1/routes/estimate";
  // The permit's length: the endpoint record it names, then the relay's part.
  static constexpr std::size_t kPermitBytes = 640;

  // Registers the routes on `backend`, which must outlive this object's use.
  explicit FixtureAccountBackend(FixtureBackend& backend);

  // The account the authority status names; change it to model an account replaced on the
  // backend while a session is live.
  void set_account(std::string account, std::string device, std::uint64_t generation);
  void set_registered_device(std::string id);
  // The issued identity record the identity status answers with (JSON); none: 404.
  void set_issued(std::string issued_json);
  void set_catalog(api_types::PhysicalRelayProbeCatalogResponse catalog);
  void set_games(api_types::GameCatalogResponse games, std::optional<std::string> etag);
  void set_plan_exits(std::map<std::string, FixturePlanExit> exits);
  // Changes each built plan reply before it is sent.
  void set_plan_edit(std::function<void(api_types::Gen2InitialRouteResponse&)> edit);
  // Changes each built plan reply by what its request asked and measured, before the edit above.
  void set_asked_plan_edit(std::function<void(const api_types::Gen2InitialRouteRequest&,
                                              api_types::Gen2InitialRouteResponse&)>
                               edit);
  void set_relay_network(api_types::RelayNetwork network);
  void set_route_estimate(api_types::RouteEstimateResponse estimate);
  // Estimate replies are held until min(`batch`, what is left of `total`) are held, then all go
  // out, 50 ms later: a client that keeps fewer than `batch` requests in flight never gets an
  // answer. The most outstanding at once (held or released and not yet sent) is the peak.
  void hold_estimates(std::size_t batch, std::size_t total);
  std::size_t peak_estimates_in_flight() const;
  void set_knobs(const std::string& path, FixtureRouteKnobs knobs);
  void set_token_lifetime(std::uint64_t seconds);
  // The account's password: a sign-in with any other is refused 401 with kWrongPasswordBody, as
  // the backend refuses a wrong password. None (the default) takes every password.
  void set_password(std::optional<std::string> password);
  static constexpr const char* kWrongPasswordBody = R"({"error":"invalid email or password"})";
  // The n-th access token the sign-in and its renewal hand out (the first is 1): the
  // three-part assertion naming the current account, signed "access-<n>".
  std::string access_token(std::uint64_t n) const;
  // Changes each permit (the sent record followed by the relay's part) before it is encoded.
  void set_permit_edit(std::function<void(std::vector<std::uint8_t>&)> edit);

  std::uint64_t requests(const std::string& path) const;
  // The last request of the route, as it arrived.
  std::optional<FixtureRequest> last_request(const std::string& path) const;

  // The JSON text of a plan reply, as this backend writes it.
  static std::string write_plan_reply(const api_types::Gen2InitialRouteResponse& reply);
  static std::string write_catalog(const api_types::PhysicalRelayProbeCatalogResponse& catalog);

 private:
  FixtureResponse answer(const std::string& path, const FixtureRequest& request);
  std::string build_body(const std::string& path, const FixtureRequest& request);

  mutable std::mutex mutex_;
  std::string account_ = "acct_00112233445566778899aabbccddeeff";
  std::string device_ = "device-1";
  std::uint64_t generation_ = 1;
  std::string registered_device_ = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::optional<std::string> issued_;
  api_types::PhysicalRelayProbeCatalogResponse catalog_;
  api_types::GameCatalogResponse games_;
  std::optional<std::string> games_etag_;
  std::map<std::string, FixturePlanExit> exits_;
  std::function<void(api_types::Gen2InitialRouteResponse&)> plan_edit_;
  std::function<void(const api_types::Gen2InitialRouteRequest&,
                     api_types::Gen2InitialRouteResponse&)>
      asked_plan_edit_;
  std::function<void(std::vector<std::uint8_t>&)> permit_edit_;
  static constexpr std::chrono::milliseconds kEstimateReleaseDelay{50};
  void hold_estimate(std::function<void()> send);

  api_types::RelayNetwork network_;
  std::map<std::string, api_types::RouteEstimateResponse> estimates_;
  std::size_t estimate_batch_ = 0;  // 0: replies go out at once
  std::size_t estimates_left_ = 0;
  std::vector<std::function<void()>> held_estimates_;
  std::vector<std::chrono::steady_clock::time_point> estimates_released_;  // when each goes out
  std::size_t peak_estimates_ = 0;
  std::map<std::string, FixtureRouteKnobs> knobs_;
  std::uint64_t token_lifetime_ = 3600;
  std::optional<std::string> password_;
  std::uint64_t tokens_issued_ = 0;
  std::map<std::string, std::uint64_t> counts_;
  std::map<std::string, FixtureRequest> last_;
};

}  // namespace quorvan::testing
