#pragma once

// The enrollment's requests to the product's backend over HTTPS: no state between requests, no
// retry, bounded replies, and one fixed mapping of every failure onto MigrationError. Each POST
// builds its own client; the registered-device lookup runs on a client its step lends.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "api_types/backend/authority_status.hpp"
#include "backend_client/backend_client.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"
#include "quorvan_enrollment/enrollment/enrollment_messages.hpp"

namespace quorvan::quorvan_enrollment {

inline constexpr std::size_t kBearerLimit = 8'192;

inline constexpr std::chrono::seconds kEnrollmentConnectTimeout{3};

// The product's API host, port 443, verified against the system's public roots.
backend_client::Endpoint production_api_endpoint();

// Where the enrollment's requests go (the product's API host unless a test gives its own) and
// how long establishing a connection may take.
struct EnrollmentApi {
  backend_client::Endpoint endpoint = production_api_endpoint();
  std::chrono::nanoseconds connect_timeout = kEnrollmentConnectTimeout;
};

// A client for `api` that takes its proxy from the environment ("HTTPS_PROXY" or
// "https_proxy", "ALL_PROXY" or "all_proxy", minus the hosts of "NO_PROXY" or "no_proxy") and
// holds every connection attempt, the proxy's tunnel included, to the connect time-out. A POST
// is held to 5 s as a whole; a GET to its own deadline instead.
base::Result<backend_client::Client, MigrationError> build_enrollment_client(
    const EnrollmentApi& api = {});

// The reply body of one enrollment operation, not yet read as a record: Untrusted for a name
// that is not an operation or a bearer credential of 0 or more than 8,192 bytes (nothing is
// sent), Transport for a header value that is not sendable, any transport failure or a status
// outside 200..299 other than 401/403, Authorization for 401/403, Evidence above 65,536 bytes.
boost::asio::awaitable<base::Result<std::string, MigrationError>> post_enrollment_body(
    EnrollmentApi api, std::string operation, std::string bearer, std::string body_json);
// The reply body of a GET of `path` on a lent client, with the time left until `deadline` as its
// limit: Evidence when the deadline has passed (nothing is sent) or above `reply_limit` bytes
// (4,096 unless given); otherwise as a POST.
boost::asio::awaitable<base::Result<std::string, MigrationError>> get_backend_body(
    const backend_client::Client& client, std::string path, std::string bearer,
    std::chrono::steady_clock::time_point deadline,
    std::size_t reply_limit = kRegisteredDeviceReplyLimit);

// The typed requests: the body written as compact JSON (a JSON text is sent as it is), the
// reply read as `Reply`, any refusal of the reader being Evidence.
template <class Reply, class Body>
boost::asio::awaitable<base::Result<Reply, MigrationError>> post_enrollment_operation(
    EnrollmentApi api, std::string operation, std::string bearer, const Body& body) {
  std::string json;
  if constexpr (std::is_convertible_v<const Body&, std::string_view>) {
    json = std::string(std::string_view(body));
  } else {
    json = base::json::write_json(body);
  }
  auto reply = co_await post_enrollment_body(std::move(api), std::move(operation),
                                             std::move(bearer), std::move(json));
  if (!reply.ok()) co_return base::fail(reply.error());
  co_return read_enrollment_reply<Reply>(reply.value());
}

template <class Reply>
boost::asio::awaitable<base::Result<Reply, MigrationError>> get_backend_json(
    const backend_client::Client& client, std::string path, std::string bearer,
    std::chrono::steady_clock::time_point deadline,
    std::size_t reply_limit = kRegisteredDeviceReplyLimit) {
  auto reply = co_await get_backend_body(client, std::move(path), std::move(bearer), deadline,
                                         reply_limit);
  if (!reply.ok()) co_return base::fail(reply.error());
  co_return read_enrollment_reply<Reply>(reply.value());
}

// The account's credential generation the backend holds for `bearer`: its authority status, as
// a GET within `deadline` (failures as above), must name `account` on `device`, and its
// generation must be one a binding may carry (1 to 2^63 - 1); otherwise Binding. The issued
// identity is bound to this generation, and the route service later checks its account sessions
// against the same status.
boost::asio::awaitable<base::Result<std::uint64_t, MigrationError>> get_account_generation(
    const backend_client::Client& client, std::string bearer, std::string account,
    std::string device, std::chrono::steady_clock::time_point deadline);

}  // namespace quorvan::quorvan_enrollment
