#include "coordinator_requests.hpp"

#include <algorithm>

namespace quorvan::driver {

std::size_t RequestTable::take(std::uint64_t request_id) {
  for (const auto& w : works_) {
    if (w.used && w.request_id == request_id && request_id != 0) return GC_WORKS;
  }
  for (std::size_t i = 0; i < GC_WORKS; ++i) {
    if (!works_[i].used) {
      works_[i].used = true;
      works_[i].generation = ++generation_;
      ++in_flight_;
      return i;
    }
  }
  return GC_WORKS;
}

void RequestTable::release(std::size_t slot) {
  std::lock_guard guard(lock_);
  works_[slot].irp.reset();
  works_[slot].data.clear();
  works_[slot].used = false;
  --in_flight_;
  done_.notify_all();
}

std::uint32_t RequestTable::in_flight() const {
  std::lock_guard guard(lock_);
  return in_flight_;
}

void RequestTable::wait_idle() {
  std::unique_lock guard(lock_);
  done_.wait(guard, [&] { return in_flight_ == 0; });
}

void RequestTable::wait_scope_idle(std::unique_lock<std::mutex>& guard, std::uint64_t scope,
                                   std::uint32_t except_function,
                                   const std::function<bool()>& give_up) {
  done_.wait(guard, [&] {
    return give_up() || std::none_of(works_.begin(), works_.end(), [&](const Work& w) {
             return w.used && w.scope == scope && w.function != except_function;
           });
  });
}

}  // namespace quorvan::driver
