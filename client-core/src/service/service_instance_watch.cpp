#include "client_core/service/service_instance_watch.hpp"

#include <chrono>
#include <map>
#include <system_error>
#include <vector>

#include "platform/model/service_control.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::client_core {

namespace {

namespace svc = platform::service;
namespace notify = platform::service_notify;

// Every state but running: the service leaving its running instance.
constexpr std::uint32_t kLeftRunning = notify::kStopped | notify::kStartPending |
                                       notify::kStopPending | notify::kContinuePending |
                                       notify::kPausePending | notify::kPaused |
                                       notify::kDeletePending;
constexpr std::uint32_t kAnyState = kLeftRunning | notify::kRunning;
// The notifications fell behind: watched again at once.
constexpr std::uint32_t kNotificationsLagged = 1294;

// The watches of the process, each with its watcher; at the end of the process every watcher is
// stopped and awaited.
class WatchRegistry {
 public:
  ~WatchRegistry() {
    std::map<std::string, std::shared_ptr<ServiceInstanceWatch>, std::less<>> watches;
    {
      std::lock_guard lock(mutex_);
      watches.swap(watches_);
    }
    for (auto& [name, watch] : watches) watch->stop_watching();
  }
  std::shared_ptr<ServiceInstanceWatch> find(std::string_view name) {
    auto found = watches_.find(name);
    return found == watches_.end() ? nullptr : found->second;
  }
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ServiceInstanceWatch>, std::less<>> watches_;
};

WatchRegistry& registry() {
  static WatchRegistry watches;
  return watches;
}

}  // namespace

ServiceInstanceWatch::~ServiceInstanceWatch() { stop_watching(); }

void ServiceInstanceWatch::stop_watching() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  notifier_.cancel();
  if (watcher_.joinable()) watcher_.join();
}

ServiceInstanceWatch::Record ServiceInstanceWatch::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

ServiceInstanceWatch::Record ServiceInstanceWatch::wait_for(
    const std::function<bool(const Record&)>& ready, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return ready(record_); });
  return record_;
}

template <class Change>
void ServiceInstanceWatch::update(Change change) {
  {
    std::lock_guard lock(mutex_);
    change(record_);
  }
  changed_.notify_all();
}

bool ServiceInstanceWatch::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, pause, [&] { return stopping_; });
}

void ServiceInstanceWatch::watch_service() {
  for (;;) {
    // The service's state now, answered at once: it runs as one instance or it does not.
    auto now = notifier_.wait(service_name_, kAnyState, std::nullopt);
    if (!now) {
      const auto code = now.error().code;
      if (code == platform::win32::kOperationAborted) return;
      update([&](Record& r) {
        r.running = 0;
        r.error = 1;
        r.error_code = code;
      });
      if (!pause(std::chrono::seconds(1))) return;
      continue;
    }
    const auto& status = now->status;
    const bool running = status.status.current_state == svc::kRunning &&
                         (status.status.service_type & svc::kWin32OwnProcess) != 0 &&
                         status.process_id != 0;
    update([&](Record& r) {
      r.running = running ? 1 : 0;
      if (running) r.process_id = status.process_id;
      r.stopped = !running;
      r.error = 0;
    });

    // The instance seen ends: by a state other than running, or by a new instance.
    auto left = notifier_.wait(service_name_, kLeftRunning, now->instance);
    const std::uint32_t failure = left ? 0 : left.error().code;
    if (failure == platform::win32::kOperationAborted) return;
    update([&](Record& r) {
      r.running = 0;
      r.stopped = true;
      ++r.generation;
      if (failure != 0) {
        r.error = 1;
        r.error_code = failure;
      }
    });
    if (failure != 0) {
      if (failure != kNotificationsLagged && !pause(std::chrono::milliseconds(500))) return;
      continue;
    }

    // The service's return to running: then its new instance is read as above.
    auto back = notifier_.wait(service_name_, notify::kRunning, std::nullopt);
    if (!back) {
      const auto code = back.error().code;
      if (code == platform::win32::kOperationAborted) return;
      update([&](Record& r) {
        r.error = 1;
        r.error_code = code;
      });
      if (code != kNotificationsLagged && !pause(std::chrono::milliseconds(500))) return;
    }
  }
}

std::shared_ptr<ServiceInstanceWatch> service_instance_watch(std::string_view service_name) {
  auto& watches = registry();
  std::lock_guard lock(watches.mutex_);
  if (auto found = watches.find(service_name)) return found;
  auto watch = std::make_shared<ServiceInstanceWatch>(std::string(service_name));
  try {
    watch->watcher_ = std::thread([raw = watch.get()] { raw->watch_service(); });
  } catch (const std::system_error&) {
    // No watcher: the watch reports the failure for good.
    watch->update([](ServiceInstanceWatch::Record& r) {
      r.error = 1;
      r.error_code = platform::win32::kNotEnoughMemory;
    });
  }
  watches.watches_.emplace(std::string(service_name), watch);
  return watch;
}

base::Result<std::pair<std::uint32_t, std::uint64_t>, AuthStep> wait_service_instance_running(
    ServiceInstanceWatch& watch) {
  using Record = ServiceInstanceWatch::Record;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::unique_lock lock(watch.mutex_);
  watch.changed_.wait_until(lock, deadline, [&] {
    const Record& r = watch.record_;
    return r.running == 1 || r.error != 0 || r.stopped;
  });
  if (watch.record_.stopped && watch.record_.error == 0) {
    // The stop the watch saw may be an earlier instance's while the service already runs
    // again (a caller that started it and saw it running asks at once): the manager says
    // whether it runs now, and then the watch is given its time to see the new instance.
    lock.unlock();
    platform::ServiceStatusNotifier now;
    auto state = now.wait(watch.service_name_, kAnyState, std::nullopt);
    lock.lock();
    if (state && state->status.status.current_state == svc::kRunning) {
      watch.changed_.wait_until(lock, deadline, [&] {
        const Record& r = watch.record_;
        return r.running == 1 || r.error != 0;
      });
    }
  }
  const Record r = watch.record_;
  if (r.running == 1) return std::pair{r.process_id, r.generation};
  if (r.error != 0) {
    return base::fail(AuthStep("NotifyServiceStatusChangeW", platform::IoError::windows(r.error_code)));
  }
  if (r.stopped) return base::fail(AuthStep("validate_scm_running"));
  return base::fail(AuthStep("NotifyServiceStatusChangeW.timeout"));
}

bool is_service_instance_unchanged(const ServiceInstanceWatch& watch, std::uint32_t process_id,
                                   std::uint64_t generation) {
  const auto r = watch.record();
  return r.running == 1 && r.process_id == process_id && r.generation == generation;
}

}  // namespace quorvan::client_core
