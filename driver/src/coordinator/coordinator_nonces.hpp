#pragma once

// The redirect nonce ring: 256 nonces from the system's random source, one taken by each
// redirected connect and refilled by the expiry pass. It has its own lock, the innermost: no
// other lock is taken while it is held.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "driver/native_records.hpp"
#include "platform/security/system_random.hpp"

namespace quorvan::driver {

class NonceRing {
 public:
  static constexpr std::uint32_t kNonces = 256;

  // Fills the whole ring; false when the random source fails.
  bool fill() {
    std::array<std::uint8_t, kNonces * 16> fresh{};
    if (!platform::fill_system_random(fresh).ok()) return false;
    std::lock_guard guard(lock_);
    nonces_ = fresh;
    head_ = 0;
    ready_ = kNonces;
    std::fill(fresh.begin(), fresh.end(), 0);
    return true;
  }
  // Takes the oldest ready nonce (and wipes its place); false when none is ready.
  bool take(Id16& out) {
    std::lock_guard guard(lock_);
    if (ready_ == 0) return false;
    auto* at = nonces_.data() + head_ * 16;
    std::copy(at, at + 16, out.begin());
    std::fill(at, at + 16, 0);
    --ready_;
    head_ = (head_ + 1) % kNonces;
    return true;
  }
  // Adds fresh nonces until the ring is full, `stop()` holds or the random source fails.
  void refill(const std::function<bool()>& stop) {
    for (;;) {
      if (ready() >= kNonces || stop()) return;
      Id16 fresh{};
      if (!platform::fill_system_random(fresh).ok()) return;
      {
        std::lock_guard guard(lock_);
        if (ready_ < kNonces) {
          const std::uint32_t at = (head_ + ready_) % kNonces;
          std::copy(fresh.begin(), fresh.end(), nonces_.begin() + at * 16);
          ++ready_;
        }
      }
      std::fill(fresh.begin(), fresh.end(), 0);
    }
  }
  // Nonces ready now.
  std::uint32_t ready() const {
    std::lock_guard guard(lock_);
    return ready_;
  }

 private:
  mutable std::mutex lock_;
  std::array<std::uint8_t, kNonces * 16> nonces_{};
  std::uint32_t head_ = 0;
  std::uint32_t ready_ = 0;
};

}  // namespace quorvan::driver
