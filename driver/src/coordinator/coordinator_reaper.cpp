#include "coordinator_reaper.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

namespace {

constexpr auto kPass = std::chrono::milliseconds(100);
constexpr std::uint64_t kFirstNoteMs = 10000;
constexpr std::uint64_t kSecondNoteMs = 60000;
constexpr std::uint64_t kReaperNoteMs = 30000;
constexpr std::uint64_t kParkedNoteMs = 10000;

}  // namespace

CoordinatorReaper::CoordinatorReaper(platform::kernel::Kernel& kernel) : kernel_(kernel) {}

CoordinatorReaper::~CoordinatorReaper() {
  drain_parked();
}

void CoordinatorReaper::print(const char* line) {
  kernel_.debug_print(line);
}

void CoordinatorReaper::retire(std::unique_ptr<RouteCoordinator> coordinator) {
  if (!coordinator) return;
  if (coordinator->drained()) {
    settle(std::move(coordinator));
    return;
  }
  std::thread previous;
  {
    std::lock_guard guard(mutex_);
    retired_.push_back({std::move(coordinator), kernel_.interrupt_time_ms(), 0});
    if (running_) return;
    running_ = true;
    previous = std::move(reaper_);
  }
  // The previous reaper has ended its loop (it cleared running_); only its join is left.
  if (previous.joinable()) previous.join();
  try {
    std::thread started([this] { reap(); });
    std::lock_guard guard(mutex_);
    reaper_ = std::move(started);
  } catch (const std::system_error&) {
    print("Quorvan Gen2: no retirement thread; draining inline\n");
    reap();
  }
}

void CoordinatorReaper::destroy(std::unique_ptr<RouteCoordinator> coordinator) {
  if (!coordinator) return;
  coordinator->stop();
  while (coordinator->owner_drain() != result::G2_OK) pause();
  settle(std::move(coordinator));
}

void CoordinatorReaper::settle(std::unique_ptr<RouteCoordinator> coordinator, bool leaves_pass) {
  if (coordinator->registration_parked()) {
    std::lock_guard guard(mutex_);
    parked_.push_back(std::move(coordinator));
    if (leaves_pass) --in_pass_;
  } else {
    coordinator.reset();
    if (leaves_pass) {
      std::lock_guard guard(mutex_);
      --in_pass_;
    }
  }
  changed_.notify_all();
}

std::size_t CoordinatorReaper::retry_parked() {
  std::vector<std::unique_ptr<RouteCoordinator>> parked;
  {
    std::lock_guard guard(mutex_);
    parked.swap(parked_);
    retrying_ += parked.size();
  }
  std::vector<std::unique_ptr<RouteCoordinator>> still;
  for (auto& coordinator : parked) {
    if (coordinator->parked_retry()) {
      coordinator.reset();
    } else {
      still.push_back(std::move(coordinator));
    }
  }
  std::lock_guard guard(mutex_);
  retrying_ -= parked.size();
  for (auto& coordinator : still) parked_.push_back(std::move(coordinator));
  changed_.notify_all();
  return parked_.size() + retrying_;
}

std::uint32_t CoordinatorReaper::lingering() const {
  std::lock_guard guard(mutex_);
  return static_cast<std::uint32_t>(retired_.size() + in_pass_ + parked_.size() + retrying_);
}

void CoordinatorReaper::pause() {
  std::unique_lock guard(mutex_);
  changed_.wait_for(guard, kPass);
}

void CoordinatorReaper::reap() {
  for (;;) {
    std::vector<Retired> pass;
    {
      std::lock_guard guard(mutex_);
      if (retired_.empty()) {
        running_ = false;
        changed_.notify_all();
        return;
      }
      pass.swap(retired_);
      in_pass_ = static_cast<std::uint32_t>(pass.size());
    }
    // Coordinators still draining stay for the next pass, noted once at each threshold.
    std::vector<Retired> pending;
    for (auto& r : pass) {
      if (r.coordinator->owner_drain() != result::G2_OK) {
        const std::uint64_t draining = kernel_.interrupt_time_ms() - r.retired_at;
        if ((draining >= kFirstNoteMs && (r.logged & 1) == 0) ||
            (draining >= kSecondNoteMs && (r.logged & 2) == 0)) {
          char line[192];
          std::snprintf(line, sizeof line,
                        "Quorvan Gen2: retired coordinator still draining after %lu s (engine=%u "
                        "parked=%u udp=%u); routing is off, games connect direct\n",
                        static_cast<unsigned long>(draining / 1000),
                        r.coordinator->management_open() ? 1u : 0u,
                        r.coordinator->registration_parked() ? 1u : 0u,
                        r.coordinator->udp() != nullptr ? 1u : 0u);
          print(line);
          r.logged |= draining >= kSecondNoteMs ? 3 : 1;
        }
        pending.push_back(std::move(r));
        continue;
      }
      // Counted until settled, so a drained coordinator about to be parked is never missed.
      settle(std::move(r.coordinator), true);
    }
    retry_parked();
    // The pending ones go back ahead of any retired meanwhile.
    {
      std::lock_guard guard(mutex_);
      in_pass_ = 0;
      for (auto& r : retired_) pending.push_back(std::move(r));
      retired_ = std::move(pending);
    }
    pause();
  }
}

bool CoordinatorReaper::owner_retiring() {
  retry_parked();
  std::lock_guard guard(mutex_);
  return parked_.size() + retrying_ != 0 || !retired_.empty() || in_pass_ != 0;
}

std::uint32_t CoordinatorReaper::wait_quiet(std::uint64_t ms) {
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive) {
    return result::G2_NOT_VERIFIED;
  }
  const std::uint64_t start = kernel_.interrupt_time_ms();
  for (;;) {
    if (!owner_retiring()) return result::G2_OK;
    if (kernel_.interrupt_time_ms() - start >= ms) return result::G2C_OWNER_PENDING;
    pause();
  }
}

std::uint32_t CoordinatorReaper::unload_wait_retired(std::uint64_t ms, std::uint32_t& retired,
                                                     std::uint32_t& parked) {
  retired = parked = 0;
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive) {
    return result::G2_NOT_VERIFIED;
  }
  const std::uint64_t start = kernel_.interrupt_time_ms();
  std::uint32_t answer = result::G2_OK;
  for (;;) {
    retry_parked();
    {
      // One count under one lock: a coordinator the reaper parks meanwhile is in one or the other.
      std::lock_guard guard(mutex_);
      retired = static_cast<std::uint32_t>(retired_.size() + in_pass_);
      parked = static_cast<std::uint32_t>(parked_.size() + retrying_);
    }
    if (retired == 0) break;
    if (kernel_.interrupt_time_ms() - start >= ms) {
      answer = result::G2C_OWNER_PENDING;
      break;
    }
    pause();
  }
  if (retired != 0 || parked != 0) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "Quorvan Gen2: unload precondition after %lu ms: %ld retired coordinator(s) "
                  "still draining, %ld parked\n",
                  static_cast<unsigned long>(kernel_.interrupt_time_ms() - start),
                  static_cast<long>(retired), static_cast<long>(parked));
    print(line);
  }
  return answer;
}

void CoordinatorReaper::drain_parked() {
  // The reaper ends once nothing is retired.
  const std::uint64_t start = kernel_.interrupt_time_ms();
  std::uint64_t note_at = kReaperNoteMs;
  for (;;) {
    std::uint32_t retired = 0;
    std::size_t parked = 0;
    {
      std::unique_lock guard(mutex_);
      if (!running_) break;
      changed_.wait_for(guard, kPass);
      if (!running_) break;
      retired = static_cast<std::uint32_t>(retired_.size() + in_pass_);
      parked = parked_.size() + retrying_;
    }
    const std::uint64_t waited = kernel_.interrupt_time_ms() - start;
    if (waited >= note_at) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "Quorvan Gen2: unload waiting for %ld retired coordinator(s) after %lu s "
                    "(%ld parked)\n",
                    static_cast<long>(retired), static_cast<unsigned long>(waited / 1000),
                    static_cast<long>(parked));
      print(line);
      note_at *= 2;
    }
  }
  std::thread reaper;
  {
    std::lock_guard guard(mutex_);
    reaper = std::move(reaper_);
  }
  if (reaper.joinable()) reaper.join();
  std::size_t parked = 0;
  {
    std::lock_guard guard(mutex_);
    parked = parked_.size() + retrying_;
  }
  if (parked == 0) return;
  char line[128];
  std::snprintf(line, sizeof line, "Quorvan Gen2: unload freeing %ld parked coordinator(s)\n",
                static_cast<long>(parked));
  print(line);
  const std::uint64_t parked_start = kernel_.interrupt_time_ms();
  std::uint64_t next_note = kParkedNoteMs;
  while ((parked = retry_parked()) != 0) {
    const std::uint64_t waited = kernel_.interrupt_time_ms() - parked_start;
    if (waited >= next_note) {
      std::snprintf(line, sizeof line,
                    "Quorvan Gen2: unload waiting for %ld parked coordinator(s) after %lu s\n",
                    static_cast<long>(parked), static_cast<unsigned long>(waited / 1000));
      print(line);
      while (next_note <= waited) next_note += kParkedNoteMs;
    }
    pause();
  }
}

}  // namespace quorvan::driver
