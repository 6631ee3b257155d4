#pragma once

// The frame every backend request of an account session runs in: the session's bearer, proof
// deadline and running flag copied under its lock (never held across the network), one deadline
// over the whole exchange that never outlives the proof, the reply's byte bound, and a second
// look at the session once the reply is in, so that a reply arriving after the account ended is
// never used.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/backend/backend_replies.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "quorvan_enrollment/installed_backend.hpp"
#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service {

// What a request reads of its session, copied under the session lock.
struct SessionSnapshot {
  std::shared_ptr<const backend_client::Client> backend;
  std::string bearer;
  MonotonicInstant proof_deadline{};
  std::shared_ptr<std::atomic<bool>> running;
  std::function<MonotonicInstant()> clock;
};

// The text of a deadline that passed before the exchange ended; nothing of its reply is used.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";
// A service built without the product's API host.
using quorvan_enrollment::kBackendUnconfigured;

// What any one exchange of an account session's own HTTP client may take: its connection attempt
// and the whole request. An unreachable backend delays a session's request by seconds, never
// until its proof runs out.
inline constexpr std::chrono::seconds kSessionConnectLimit{3};
inline constexpr std::chrono::seconds kSessionRequestLimit{5};

// The account session's own client for the product's backend: the service's endpoint (and the
// transport it wraps) under the session's bounds, redirects never followed. None without one.
std::shared_ptr<const backend_client::Client> session_http_client(
    const std::shared_ptr<const backend_client::Client>& service_backend);

// "account session stopped", "backend refresh required" or the issued identity's error when the
// session may not use the backend now.
base::Result<SessionSnapshot> snapshot_account_session(
    LockedAccountSession& session, std::shared_ptr<const backend_client::Client> backend);

// One request of the frame. `own_limit` is the request's own time limit (the deadline is the
// earlier of now plus it and the proof deadline); `outer_deadline` is a caller's deadline over
// several requests.
struct SessionRequest {
  std::string method = "GET";
  std::string path;  // below the API host, with its leading slash
  std::string body;  // sent as JSON when not empty
  bool udp_paths = false;
  std::optional<std::chrono::nanoseconds> own_limit;
  std::optional<MonotonicInstant> outer_deadline;
  api_types::ReplyBound bound{0, ""};
};

// The whole reply body of a 2xx reply, or the failure: the deadline-elapsed text, the transport
// failure, "backend request refused (HTTP <status>)" or the bound's own text. The caller parses
// the body, checks it, then confirms the session (below).
boost::asio::awaitable<base::Result<std::string>> run_session_request(
    const SessionSnapshot& snapshot, SessionRequest request);

// The running flag cleared or the proof deadline passed, as the snapshot sees it.
bool account_proof_ended(const SessionSnapshot& snapshot);

// The session's proof error, read under its lock.
base::Status check_session_proof(LockedAccountSession& session);

// The session check after a reply: "account proof ended during <label>" when the running flag
// is cleared or the proof deadline has passed, else the session's proof error under its lock.
base::Status confirm_session_after_reply(const SessionSnapshot& snapshot,
                                         LockedAccountSession& session, std::string_view label);

// The text a backend client failure is reported with.
std::string backend_failure_message(const backend_client::Failure& failure);

}  // namespace quorvan::v1_client_service
