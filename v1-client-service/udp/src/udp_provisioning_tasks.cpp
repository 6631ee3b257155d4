#include "udp_provisioning_tasks.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

// Parameters by value: the task outlives the call that started it.
asio::awaitable<ProvisionEnd> run_provisioning(UdpExitProvisioner provision, UdpTicketRoute request,
                                               UdpExitTag exit,
                                               std::optional<std::uint16_t> previous,
                                               std::shared_ptr<base::Waker> replies) {
  ProvisionEnd end;
  end.exit = exit;
  auto task = provision(std::move(request), exit, previous, std::move(replies));
  auto provisioned = co_await std::move(task);
  if (provisioned) {
    end.provisioned = std::move(provisioned).value();
  } else {
    end.error = provisioned.error().message;
  }
  co_return end;
}

}  // namespace

void UdpProvisioningTasks::start(UdpTicketRoute request, const UdpExitTag& exit,
                                 std::optional<std::uint16_t> previous,
                                 std::shared_ptr<base::Waker> replies) {
  const auto id =
      tasks_.spawn(run_provisioning(provision_, std::move(request), exit, previous,
                                    std::move(replies)));
  ids_[id] = exit;
}

std::optional<ProvisionEnd> UdpProvisioningTasks::take_finished() {
  while (auto end = tasks_.take_finished()) {
    auto registered = ids_.find(end->task_id);
    if (registered == ids_.end()) continue;
    const auto exit = registered->second;
    ids_.erase(registered);
    if (auto* value = std::get_if<ProvisionEnd>(&end->outcome)) {
      return std::move(*value);
    }
    return ProvisionEnd{exit, std::nullopt, std::string(kUdpExitConnectTaskEnded)};
  }
  return std::nullopt;
}

asio::awaitable<void> UdpProvisioningTasks::drain(
    std::function<void(UdpExitSession&)> retire) {
  for (;;) {
    auto next = tasks_.next_end();
    auto end = co_await std::move(next);
    if (!end) break;
    auto* value = std::get_if<ProvisionEnd>(&end->outcome);
    if (value && value->provisioned) retire(value->provisioned->session);
  }
}

}  // namespace quorvan::v1_client_service
