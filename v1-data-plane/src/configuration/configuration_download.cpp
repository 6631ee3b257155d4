/*
 * Fetches the envelope from the backend, either once or in an endless loop that hands each body to
 * a delivery callback. Both ways build the same request and limits and pass the outcome through
 * one function, which turns it into a body or a short failure text. The bytes are not verified
 * here. The loop drops a failed download and tries again after the pause; it ends on cancellation,
 * on a timer error or when the delivery returns false.
 */
#include "v1_data_plane/configuration/configuration_download.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend_client/async.hpp"
#include "v1_data_plane/configuration/configuration_fetch.hpp"

namespace quorvan::v1_data_plane {

namespace asio = boost::asio;
using backend_client::Failure;
using backend_client::Overflow;
using backend_client::Step;
using base::fail;

backend_client::Request approved_configuration_request() {
  backend_client::Request request;
  request.method = "GET";
  request.target = std::string(kApprovedConfigurationPath);
  request.headers.push_back({"x-quorvan-gen2-fleet", "1"});
  return request;
}

backend_client::Limits approved_configuration_limits(std::chrono::milliseconds timeout) {
  return {timeout, kDownloadBound};
}

// A time-out is reported as such whatever step it struck. Otherwise the step selects the wording,
// and the detail is appended.
base::Result<std::string> approved_configuration_body(
    const base::Result<backend_client::Response, Failure>& exchanged) {
  if (!exchanged.ok()) {
    const Failure& failure = exchanged.error();
    if (failure.timed_out) return fail("configuration download timed out");
    switch (failure.step) {
      case Step::trust:
        return fail("configuration download trust roots: " + failure.detail);
      case Step::connect:
        return fail("configuration download connect: " + failure.detail);
      case Step::handshake:
        return fail("configuration download TLS: " + failure.detail);
      case Step::send:
      case Step::receive:
        return fail("configuration download transfer: " + failure.detail);
    }
    // Reached only if the step holds a value that none of the cases names.
    return fail("configuration download transfer: " + failure.detail);
  }
  const backend_client::Response& response = *exchanged;
  // The status is looked at before the overflow, so an error answer with an oversized body is
  // reported by its status.
  if (response.status >= 400 && response.status <= 599) {
    return fail("configuration download status " + std::to_string(response.status));
  }
  if (response.overflow == Overflow::declared) return fail("configuration download size");
  if (response.overflow == Overflow::received) return fail("configuration download bound");
  return response.body;
}

base::Result<std::string> download_approved_configuration(const backend_client::Client& backend,
                                                          std::chrono::milliseconds timeout) {
  return approved_configuration_body(
      backend.exchange(approved_configuration_request(), approved_configuration_limits(timeout)));
}

// The parameters are taken by value, so they live in the coroutine frame and outlast the caller's
// own objects across every suspension.
asio::awaitable<void> run_configuration_fetch(DownloadSettings settings,
                                              backend_client::TransportWrap wrap,
                                              ConfigurationDelivery deliver) {
  // With throwing turned off, cancellation shows up as state to test instead of an exception, so
  // each wait below needs its own check after it.
  co_await asio::this_coro::throw_if_cancelled(false);
  // One client serves all rounds. Only the backend part of the settings is moved away; timeout and
  // pause are still read in the loop.
  const backend_client::Client backend(std::move(settings.backend), std::move(wrap));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto cancelled = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  for (;;) {
    auto body = approved_configuration_body(
        co_await backend_client::async_exchange(backend, approved_configuration_request(),
                                                approved_configuration_limits(settings.timeout)));
    // Tested before the body is used, so nothing is delivered once a cancel has arrived during the
    // download.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (body.ok()) {
      const bool sent = co_await deliver(std::vector<std::uint8_t>(body->begin(), body->end()));
      if (!sent) co_return;
    }
    // A cancel during the delivery has no wait to end yet.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    boost::system::error_code waited;
    // The pause starts after the delivery has finished and is the same after success and failure,
    // so the time between requests is the pause plus the work.
    pause.expires_after(settings.pause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (waited || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

}  // namespace quorvan::v1_data_plane
