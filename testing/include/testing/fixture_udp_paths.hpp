#pragma once

// The backend's UDP path routes on a FixtureBackend ("/v1/routes/optimize", "/v1/routes/standby"
// and "/v1/routes/recover"): each request is answered with an offer the test relay signs, its
// claims the test's, with a fresh session id per offer. The ingress and the offered interface
// are the test's choice; the requests are kept for the test to read.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_types/transport_offer.hpp"
#include "testing/fixture_backend.hpp"
#include "testing/test_relay.hpp"

namespace quorvan::testing {

class FixtureUdpPaths {
 public:
  // Registers the routes on `backend`; `backend` and `relay` must outlive this object's use.
  FixtureUdpPaths(FixtureBackend& backend, const TestRelay& relay,
                  std::function<api_types::V1RouteClaims()> claims, std::string ingress_address);

  void set_interface_id(std::optional<std::string> interface_id);
  // A refusal with this status (and body) instead of an offer; none: offers again.
  void set_refusal(std::optional<unsigned> status, std::string body = {});

  std::vector<FixtureRequest> requests() const;

 private:
  FixtureResponse answer(const FixtureRequest& request);

  const TestRelay& relay_;
  std::function<api_types::V1RouteClaims()> claims_;
  std::string ingress_address_;
  mutable std::mutex mutex_;
  std::optional<std::string> interface_id_;
  std::optional<unsigned> refusal_;
  std::string refusal_body_;
  std::vector<FixtureRequest> requests_;
};

}  // namespace quorvan::testing
