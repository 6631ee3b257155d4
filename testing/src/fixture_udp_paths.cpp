#include "testing/fixture_udp_paths.hpp"

#include "base/json/record.hpp"

namespace quorvan::testing {

FixtureUdpPaths::FixtureUdpPaths(FixtureBackend& backend, const TestRelay& relay,
                                 std::function<api_types::V1RouteClaims()> claims,
                                 std::string ingress_address)
    : relay_(relay), claims_(std::move(claims)), ingress_address_(std::move(ingress_address)) {
  for (const char* path : {"/v1/routes/optimize", "/v1/routes/standby", "/v1/routes/recover"}) {
    // The handler captures this, so the object must stay in place while the backend can still call
    // the route.
    backend.route("POST", path, [this](const FixtureRequest& request) { return answer(request); });
  }
}

void FixtureUdpPaths::set_interface_id(std::optional<std::string> interface_id) {
  std::lock_guard lock(mutex_);
  interface_id_ = std::move(interface_id);
}

void FixtureUdpPaths::set_refusal(std::optional<unsigned> status, std::string body) {
  std::lock_guard lock(mutex_);
  refusal_ = status;
  refusal_body_ = std::move(body);
}

std::vector<FixtureRequest> FixtureUdpPaths::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FixtureResponse FixtureUdpPaths::answer(const FixtureRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  FixtureResponse response;
  if (refusal_) {
    response.status = *refusal_;
    response.body = refusal_body_;
    return response;
  }
  auto claims = claims_();
  // Refused requests count too: after one refusal the first offer is "udp-path-2".
  claims.session_id = "udp-path-" + std::to_string(requests_.size());
  auto offer = relay_.offer(claims);
  offer.ingress_address = ingress_address_;
  offer.interface_id = interface_id_;
  base::json::append_json(response.body, offer);
  response.headers["content-type"] = "application/json";
  return response;
}

}  // namespace quorvan::testing
