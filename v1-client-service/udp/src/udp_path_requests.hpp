#pragma once

// The capture worker's answers to its sessions' path requests: at most one running per exit,
// each request sequence answered once, every answer a task owned here, abandoned at the scope's
// or the account's stop and awaited before the worker ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "base/channel.hpp"
#include "base/task_set.hpp"
#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {

class UdpPathRequests {
 public:
  UdpPathRequests(const boost::asio::any_io_executor& executor, std::shared_ptr<base::Waker> waker,
                  UdpPathAnswerer answer, std::shared_ptr<Gen2Scope> scope,
                  base::StopFlag::Receiver account_stop)
      : tasks_(executor, std::move(waker)),
        answer_(std::move(answer)),
        scope_(std::move(scope)),
        account_stop_(std::move(account_stop)) {}

  // Answers `request` of the exit's session unless an answer for the exit is running, the
  // session is still connecting or the request's sequence is not newer than `last_seq`, which
  // then takes it.
  void start(const UdpExitTag& exit, const v1_data_plane::RelaySessionHandle& session,
             std::shared_ptr<UdpSessionGroup> group, const api_types::V1PathRequest& request,
             std::uint64_t& last_seq);
  // The answers that ended are forgotten.
  void collect();
  bool running(const UdpExitTag& exit) const { return running_.contains(exit); }
  boost::asio::awaitable<void> drain() { return tasks_.drain(); }

 private:
  base::TaskSet<UdpExitTag> tasks_;
  std::map<std::uint64_t, UdpExitTag> ids_;
  std::set<UdpExitTag> running_;
  UdpPathAnswerer answer_;
  std::shared_ptr<Gen2Scope> scope_;
  base::StopFlag::Receiver account_stop_;
};

}  // namespace quorvan::v1_client_service
