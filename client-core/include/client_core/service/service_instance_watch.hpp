#pragma once

// Which instance of a product service runs now. Per service name and for the life of the
// process, one shared record follows the service manager's notifications: whether the service
// runs in its own process, its process id, a generation that advances every time the service
// leaves the running state, and the last service manager error. A process id and generation
// pair names one running instance for good, so a restart invalidates what was proven before it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.hpp"
#include "client_core/error_kinds.hpp"
#include "platform/model/service_manager.hpp"

namespace quorvan::client_core {

class ServiceInstanceWatch {
 public:
  struct Record {
    std::uint32_t running = 0;
    std::uint32_t process_id = 0;
    std::uint32_t error = 0;
    std::uint32_t error_code = 0;
    std::uint64_t generation = 0;
    bool stopped = false;
  };

  explicit ServiceInstanceWatch(std::string service_name) : service_name_(std::move(service_name)) {}
  ~ServiceInstanceWatch();
  ServiceInstanceWatch(const ServiceInstanceWatch&) = delete;
  ServiceInstanceWatch& operator=(const ServiceInstanceWatch&) = delete;

  const std::string& service_name() const { return service_name_; }
  Record record() const;
  // Waits until `ready` holds for the record, at most `timeout`; the record then.
  Record wait_for(const std::function<bool(const Record&)>& ready,
                  std::chrono::milliseconds timeout) const;
  // Ends the watcher and awaits it; the record keeps its last observation. The process's watches
  // are stopped this way when it ends.
  void stop_watching();

 private:
  friend std::shared_ptr<ServiceInstanceWatch> service_instance_watch(std::string_view);
  friend base::Result<std::pair<std::uint32_t, std::uint64_t>, AuthStep>
  wait_service_instance_running(ServiceInstanceWatch& watch);

  void watch_service();
  template <class Change>
  void update(Change change);
  // Waits out a retry pause; false once the watch is stopping.
  bool pause(std::chrono::milliseconds pause);

  const std::string service_name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Record record_;
  bool stopping_ = false;
  platform::ServiceStatusNotifier notifier_;
  std::thread watcher_;
};

// The process-wide watch of the service, made and started on first use.
std::shared_ptr<ServiceInstanceWatch> service_instance_watch(std::string_view service_name);

// Waits, at most 5 s, until the watch has seen the service running, stopped or failing: the
// running instance's process id and generation, or the refusal "NotifyServiceStatusChangeW"
// (with the service manager's error), "validate_scm_running" (stopped) or
// "NotifyServiceStatusChangeW.timeout" (nothing seen in time).
base::Result<std::pair<std::uint32_t, std::uint64_t>, AuthStep> wait_service_instance_running(
    ServiceInstanceWatch& watch);

// The service still runs as the instance of `process_id` at `generation`.
bool is_service_instance_unchanged(const ServiceInstanceWatch& watch, std::uint32_t process_id,
                                   std::uint64_t generation);

}  // namespace quorvan::client_core
