#include "quorvan_enrollment/enrollment/enrollment_backend.hpp"

#include "backend_client/async.hpp"
#include "quorvan_enrollment/enrollment/binding.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

constexpr auto kPostDeadline = std::chrono::seconds(5);

MigrationError error(Variant variant) {
  return MigrationError::plain(variant);
}

// A header value may hold tabs but no other control byte and no DEL.
bool sendable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// One exchange and the fixed judgement of its reply.
boost::asio::awaitable<base::Result<std::string, MigrationError>> exchange(
    const backend_client::Client& client, backend_client::Request request,
    backend_client::Limits limits) {
  auto reply = co_await backend_client::async_exchange(client, std::move(request), limits);
  if (!reply.ok()) co_return fail(error(Variant::Transport));
  const auto& response = reply.value();
  if (response.status == 401 || response.status == 403) co_return fail(error(Variant::Authorization));
  if (response.status < 200 || response.status > 299) co_return fail(error(Variant::Transport));
  if (response.overflow != backend_client::Overflow::none) {
    co_return fail(MigrationError::Evidence);
  }
  co_return std::move(reply).value().body;
}

}  // namespace

backend_client::Endpoint production_api_endpoint() {
  return {"api.quorvan.net", 443, {}};
}

base::Result<backend_client::Client, MigrationError> build_enrollment_client(
    const EnrollmentApi& api) {
  if (api.endpoint.host.empty() || api.endpoint.port == 0 ||
      api.connect_timeout <= std::chrono::nanoseconds::zero()) {
    return fail(MigrationError::Evidence);
  }
  // The whole-request time-out is each request's own limit, not a client bound, so that a GET's
  // deadline can take its place.
  return backend_client::Client(api.endpoint, {}, {api.connect_timeout, std::nullopt},
                                backend_client::ProxySource::environment);
}

boost::asio::awaitable<base::Result<std::string, MigrationError>> post_enrollment_body(
    EnrollmentApi api, std::string operation, std::string bearer, std::string body_json) {
  if (!enrollment_operation_path(operation).ok() || bearer.empty() ||
      bearer.size() > kBearerLimit) {
    co_return fail(MigrationError::Untrusted);
  }
  auto client = build_enrollment_client(api);
  if (!client.ok()) co_return fail(MigrationError::Evidence);
  const std::string authorization = "Bearer " + bearer;
  if (!sendable_header_value(authorization)) co_return fail(error(Variant::Transport));
  backend_client::Request request;
  request.method = "POST";
  request.target = enrollment_operation_path(operation).value();
  request.headers = {{"authorization", authorization},
                     {"content-type", "application/json"},
                     {"accept", "*/*"}};
  request.body = std::move(body_json);
  co_return co_await exchange(client.value(), std::move(request),
                              {kPostDeadline, kEnrollmentReplyLimit});
}

boost::asio::awaitable<base::Result<std::string, MigrationError>> get_backend_body(
    const backend_client::Client& client, std::string path, std::string bearer,
    std::chrono::steady_clock::time_point deadline, std::size_t reply_limit) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) co_return fail(MigrationError::Evidence);
  const std::string authorization = "Bearer " + bearer;
  if (!sendable_header_value(authorization)) co_return fail(error(Variant::Transport));
  backend_client::Request request;
  request.method = "GET";
  request.target = std::move(path);
  request.headers = {
      {"authorization", authorization}, {"cache-control", "no-store"}, {"accept", "*/*"}};
  co_return co_await exchange(client, std::move(request),
                              {deadline - now, reply_limit});
}

boost::asio::awaitable<base::Result<std::uint64_t, MigrationError>> get_account_generation(
    const backend_client::Client& client, std::string bearer, std::string account,
    std::string device, std::chrono::steady_clock::time_point deadline) {
  auto status = co_await get_backend_json<api_types::CurrentAuthority>(
      client, std::string(api_types::kAuthorityStatusPath), std::move(bearer), deadline,
      api_types::kAuthorityStatusReplyLimit);
  if (!status.ok()) co_return fail(status.error());
  // Another account's or device's generation would bind the identity to a count that is not
  // this credential's.
  if (status->sub != account || status->dev != device || status->generation == 0 ||
      status->generation > kLargestBindingGeneration) {
    co_return fail(MigrationError::Binding);
  }
  co_return status->generation;
}

}  // namespace quorvan::quorvan_enrollment
