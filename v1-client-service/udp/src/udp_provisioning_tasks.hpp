#pragma once

// The exits the capture worker is provisioning: one task each, owned here. Each end is handed
// back once, as the exit's provisioned session or its failure's text; at the worker's end the
// tasks still running are awaited, and each session they opened is handed back to be retired.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/task_set.hpp"
#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {

struct ProvisionEnd {
  UdpExitTag exit{};
  std::optional<ProvisionedUdpExit> provisioned;  // none: failed with `error`
  std::string error;
};

class UdpProvisioningTasks {
 public:
  UdpProvisioningTasks(const boost::asio::any_io_executor& executor,
                       std::shared_ptr<base::Waker> waker, UdpExitProvisioner provision)
      : tasks_(executor, std::move(waker)), provision_(std::move(provision)) {}

  void start(UdpTicketRoute request, const UdpExitTag& exit,
             std::optional<std::uint16_t> previous, std::shared_ptr<base::Waker> replies);
  // The next exit whose provisioning ended; a task that ended without a result of its own
  // fails with "UDP exit connect task ended".
  std::optional<ProvisionEnd> take_finished();
  boost::asio::awaitable<void> drain(std::function<void(UdpExitSession&)> retire);

 private:
  base::TaskSet<ProvisionEnd> tasks_;
  std::map<std::uint64_t, UdpExitTag> ids_;
  UdpExitProvisioner provision_;
};

}  // namespace quorvan::v1_client_service
