#include "route_coordinator.hpp"

#include <algorithm>

#include "admission_coordinator.hpp"
#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "coordinator_reaper.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/system_random.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace status;

bool gc_service_sd(ByteView sd, const std::string& route_service_sid) {
  auto sid = platform::sid_from_string(route_service_sid);
  if (!sid || sid->size() != 32 || (*sid)[1] != 6) return false;
  if (sd.size() != 68) return false;
  // The descriptor's shape: self-relative with a DACL at 20 holding one allow entry whose SID
  // fills the rest.
  const auto u16 = [&](std::size_t at) { return base::load_le<std::uint16_t>(sd.data() + at); };
  const auto u32 = [&](std::size_t at) { return base::load_le<std::uint32_t>(sd.data() + at); };
  if (sd[0] != 1 || (u16(2) & 0x8004) != 0x8004 || u32(4) != 0 || u32(8) != 0 || u32(12) != 0 ||
      u32(16) != 20 || sd[20] != 2 || u16(22) != 48 || u16(24) != 1 || sd[28] != 0 ||
      u16(30) != 40) {
    return false;
  }
  if (sd[36] != 1 || sd[37] != 6) return false;
  static constexpr std::uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  if (!std::equal(sd.begin() + 38, sd.begin() + 44, kNtAuthority)) return false;
  if (u32(44) != 80) return false;
  return std::equal(sd.begin() + 36, sd.end(), sid->begin());
}

RouteCoordinator::RouteCoordinator(const CoordinatorSetup& setup)
    : setup_(setup),
      kernel_(*setup.kernel),
      engine_(setup.kernel->wfp),
      store_(RouteStore::create()) {}

std::unique_ptr<RouteCoordinator> RouteCoordinator::create(const CoordinatorSetup& setup) {
  if (kernel::current_irql() != kernel::Irql::passive || setup.kernel == nullptr ||
      setup.remove_lock == nullptr || setup.registry == nullptr || !setup.boot_identity) {
    return nullptr;
  }
  return std::unique_ptr<RouteCoordinator>(new RouteCoordinator(setup));
}

RouteCoordinator::~RouteCoordinator() {
  stopped_.store(true);
  drain_.gc_owner_fast();
  // Every queued request runs (or is cancelled) before the coordinator goes.
  requests_.wait_idle();
  // No request uses the UDP module any more.
  udp_.reset();
  if (setup_.admission != nullptr) setup_.admission->detach(this);
}

bool RouteCoordinator::enrolled() const {
  std::lock_guard guard(lock_);
  return enrolled_;
}

// ---- The owner ------------------------------------------------------------------------------

std::uint32_t RouteCoordinator::gc_request_status(std::uint32_t function,
                                                  std::uint32_t status) const {
  if (function == function::kServiceBinding) return status;
  if (stopped_.load() || store_->stopped()) return STATUS_DEVICE_REMOVED;
  return status;
}

bool RouteCoordinator::gc_owner_lease(kernel::ProcessId process, kernel::FileId file) const {
  std::lock_guard guard(lock_);
  return lease_ && !stopped_.load() && process == owner_process_ && file == owner_file_ &&
         setup_.registry->check_owner(*lease_) == 0;
}

std::uint32_t RouteCoordinator::gc_owner(kernel::ProcessId process, kernel::FileId file) const {
  std::lock_guard guard(lock_);
  if (!enrolled_ || stopped_.load() || !lease_ || process != owner_process_ ||
      file != owner_file_) {
    return result::G2_NOT_VERIFIED;
  }
  return setup_.registry->check_owner(*lease_) == 0 ? result::G2_OK : result::G2_NOT_VERIFIED;
}

// ---- Enrollment -----------------------------------------------------------------------------

void RouteCoordinator::stop() {
  drain_.gc_owner_fast();
}

bool RouteCoordinator::drained() const {
  std::lock_guard guard(lock_);
  return drained_;
}

void RouteCoordinator::process_exit(kernel::ProcessId pid) {
  std::lock_guard guard(lock_);
  if (owner_process_ != 0 && pid == owner_process_) stopped_.store(true);
}

void RouteCoordinator::cleanup(kernel::FileId file) {
  {
    std::lock_guard guard(lock_);
    if (owner_file_ != 0 && file != owner_file_) return;
  }
  drain_.gc_owner_fast();
}

std::uint64_t RouteCoordinator::sequence_floor() const {
  std::uint64_t listener = 0;
  {
    std::lock_guard guard(lock_);
    listener = listeners_.generation();
  }
  return std::max(store_->sequence_floor(), listener);
}

}  // namespace quorvan::driver
