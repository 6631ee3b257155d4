#include "scope_endpoint_permits.hpp"

#include <charconv>
#include <memory>
#include <utility>

#include "base/try.hpp"
#include "driver/endpoint_records.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRefusedPrefix = "backend request refused (HTTP ";

using PermitReply = base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>;

asio::awaitable<PermitReply> request_backend_permit(std::shared_ptr<Gen2AccountBackend> account,
                                                    std::array<std::uint8_t, 448> record) {
  using Refusal = v1_gen2_tcp::PermitRefusal;
  auto binding = endpoint_record_binding(record);
  if (!binding) co_return base::fail(Refusal{binding.error().message, 0});
  auto permit = co_await request_endpoint_permit(*account, record, *binding);
  if (!permit) {
    const auto status = refused_permit_status(permit.error().message);
    co_return base::fail(Refusal{permit.error().message, status.value_or(0)});
  }
  co_return std::move(permit->permit);
}

}  // namespace

base::Result<EndpointRecordBinding> endpoint_record_binding(
    const std::array<std::uint8_t, 448>& record) {
  auto endpoint = driver::validate_epb(record);
  QUORVAN_TRY(endpoint);
  return EndpointRecordBinding{endpoint->authority, endpoint->account, endpoint->account_session,
                               endpoint->session_value};
}

std::optional<std::uint16_t> refused_permit_status(std::string_view failure) {
  if (!failure.starts_with(kRefusedPrefix) || !failure.ends_with(")")) return std::nullopt;
  const auto digits = failure.substr(kRefusedPrefix.size(),
                                     failure.size() - kRefusedPrefix.size() - 1);
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return status;
}

v1_gen2_tcp::PermitSource backend_endpoint_permits(Gen2AccountBackend account) {
  auto shared = std::make_shared<Gen2AccountBackend>(std::move(account));
  // Not a coroutine itself: the exchange owns its inputs, whatever becomes of this function.
  return [shared](const std::array<std::uint8_t, 448>& record) {
    return request_backend_permit(shared, record);
  };
}

}  // namespace quorvan::v1_client_service
