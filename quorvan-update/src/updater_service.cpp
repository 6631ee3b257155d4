#include "quorvan_update/updater_service.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <utility>

#include "base/async_wait.hpp"
#include "base/block_on.hpp"
#include "base/runtime.hpp"
#include "platform/service_control.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_update/updates_folder.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace service = platform::service;

constexpr unsigned kServiceWorkers = 2;
constexpr std::chrono::milliseconds kBlockingDrainBudget{1000};

platform::ServiceStatus status_of(std::uint32_t state, std::uint32_t accepted) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = accepted;
  return status;
}

std::string failure_text(const char* step, const platform::Win32Error& error) {
  return std::string(step) + ": " + error.display();
}

}  // namespace

std::pair<ServiceSenders, ServiceReceivers> make_service_queues() {
  auto waker = std::make_shared<base::Waker>();
  auto [message_sender, message_receiver] =
      MessageQueue::make(std::numeric_limits<std::size_t>::max(), waker);
  auto [recovery_sender, recovery_receiver] = RecoveryQueue::make(1, waker);
  ServiceSenders senders;
  senders.messages.emplace(std::move(message_sender));
  senders.recoveries.emplace(std::move(recovery_sender));
  return {std::move(senders),
          ServiceReceivers{std::move(message_receiver), std::move(recovery_receiver), waker}};
}

std::uint32_t updater_control_handler(ServiceSenders& senders, std::uint32_t control) {
  const auto queue = [&senders](ServiceMessage message) {
    if (senders.messages) (void)senders.messages->try_send(message);
  };
  switch (control) {
    case service::kControlStop:
    case service::kControlShutdown:
      queue(ServiceMessage::stop);
      // Closing both queues is what ends the run promptly, even while it waits on the network.
      senders.messages.reset();
      senders.recoveries.reset();
      return platform::win32::kSuccess;
    case service::kControlInterrogate:
      return platform::win32::kSuccess;
    case kCheckNowControl:
      queue(ServiceMessage::check_now);
      return platform::win32::kSuccess;
    case kApplyRequestedControl:
      queue(ServiceMessage::apply_requested);
      return platform::win32::kSuccess;
    case kRouteRecoveryControl:
      if (senders.recoveries) {
        RouteRecoveryRequest request;
        (void)senders.recoveries->try_send(request);
      }
      return platform::win32::kSuccess;
    default:
      return platform::win32::kCallNotImplemented;
  }
}

boost::asio::awaitable<base::Result<void>> run_updater_service(ServiceReceivers receivers) {
  for (;;) {
    while (auto message = receivers.messages.try_receive()) {
      switch (*message) {
        case ServiceMessage::stop:
          co_return base::Result<void>{};
        case ServiceMessage::check_now:
          append_updater_log("check failed: update check not available in this build");
          break;
        case ServiceMessage::apply_requested:
          append_updater_log("install did not start: staged apply not available in this build");
          break;
      }
    }
    while (receivers.recoveries.try_receive()) {
      append_updater_log(
          "Gen2 route recovery deferred: route recovery not available in this build");
    }
    if (receivers.messages.ended()) co_return base::Result<void>{};
    auto wake = base::wait_notified(receivers.waker, base::kNoDeadline);
    (void)co_await std::move(wake);
  }
}

void updater_service_main(std::vector<std::string> /*arguments: ignored*/) {
  auto [senders, receivers] = make_service_queues();
  auto shared_senders = std::make_shared<ServiceSenders>(std::move(senders));
  auto handle = platform::register_service_ctrl_handler_ex(
      kUpdaterServiceName,
      [shared_senders](std::uint32_t control, std::uint32_t, std::span<const std::uint8_t>) {
        return updater_control_handler(*shared_senders, control);
      });
  if (!handle.ok()) {
    append_updater_log("updater stopped: " +
                       failure_text("control handler not registered", handle.error()));
    return;
  }
  auto running = platform::set_service_status(
      handle.value(),
      status_of(service::kRunning, service::kAcceptStop | service::kAcceptShutdown));
  if (!running.ok()) {
    append_updater_log("updater stopped: " + failure_text("running not reported", running.error()));
    return;
  }
  auto runtime = base::Runtime::build(kServiceWorkers);
  if (!runtime.ok()) {
    append_updater_log("updater stopped: " + runtime.error().message);
    return;
  }
  auto ended = base::block_on(*runtime.value(), run_updater_service(std::move(receivers)));
  runtime.value()->shut_down(kBlockingDrainBudget);
  runtime.value().reset();
  const bool failed = !ended || !ended->ok();
  const std::string chain =
      !ended ? std::string("the service run did not start") : (failed ? ended->error().message : "");
  platform::ServiceStatus stopped = status_of(service::kStopped, 0);
  if (failed) {
    append_updater_log("updater error: " + chain);
    stopped.win32_exit_code = platform::win32::kServiceSpecificError;
    stopped.service_specific_exit_code = 1;
  }
  auto reported = platform::set_service_status(handle.value(), stopped);
  if (!reported.ok()) {
    append_updater_log("updater stopped: " + failure_text("stopped not reported", reported.error()));
  }
  if (failed) append_updater_log("updater stopped: " + chain);
}

}  // namespace quorvan::quorvan_update
