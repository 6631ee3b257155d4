// The owner's enrolment (see coordinator_enrolment.hpp).

#include "coordinator_enrolment.hpp"

#include <algorithm>

#include "admission_coordinator.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace status;

namespace {

bool all_zero(const Id16& id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; });
}

}  // namespace

std::uint32_t CoordinatorEnrolment::gc_enroll(const Esb1& request, kernel::ProcessId process,
                                              kernel::FileId file) {
  if (c_.enrolling_.exchange(true) || c_.enrolled() || c_.stopped_.load() ||
      !gc_service_sd(request.sd, c_.setup_.route_service_sid)) {
    return result::G2_NOT_VERIFIED;
  }
  auto lease = c_.setup_.registry->acquire_owner(kKindRoute, process, file);
  if (!lease) return result::G2_NOT_VERIFIED;
  const auto fail = [&] {
    c_.stopped_.store(true);
    c_.filtering_.gc_unregister();
    std::lock_guard guard(c_.lock_);
    c_.lease_.reset();
    c_.owner_process_ = 0;
    c_.owner_file_ = 0;
    return result::G2_NOT_VERIFIED;
  };
  // The enrolment binds the owner to the boot the witness proves.
  if (!c_.setup_.boot_identity()) return fail();
  {
    std::lock_guard guard(c_.lock_);
    c_.lease_ = lease;
    c_.owner_process_ = process;
    c_.owner_file_ = file;
    c_.family_ = request.family;
    c_.app_ = request.app;
    c_.sd_ = request.sd;
  }
  Id16 service{};
  if (c_.kernel_.create_uuid(service) != STATUS_SUCCESS || all_zero(service) ||
      service == c_.setup_.driver_instance) {
    return fail();
  }
  c_.service_ = service;
  c_.ring_ = DiagnosticsRing::create(c_.setup_.driver_instance, c_.service_);
  // The redirect nonce ring starts full.
  if (!c_.classify_.nonces().fill()) return fail();
  c_.condition_digest_ = gc_conditions(c_.app_, c_.sd_);
  if (c_.filtering_.gc_register() != STATUS_SUCCESS || !c_.stream_guard_.gs_inventory()) {
    return fail();
  }
  if (!c_.filtering_.gc_add_service_filters()) return fail();
  for (const std::size_t entry : c_.filtering_.service_entries_) {
    if (!c_.filtering_.filters_->gc_inventory(c_.engine_, entry, c_.app_, c_.sd_)) return fail();
  }
  if (c_.stopped_.load() || c_.setup_.registry->check_owner(*lease) != 0) return fail();
  // The store's observer: the service's own bindings, admitted before any scope exists.
  {
    StorePrepare observer;
    observer.service_app = c_.app_;
    observer.service_sd = c_.sd_;
    observer.policy.window.driver = c_.setup_.driver_instance;
    observer.policy.window.service = c_.service_;
    for (const std::size_t entry : c_.filtering_.service_entries_) {
      if (auto e = c_.filtering_.filters_->entry(entry)) observer.filters.push_back(e->binding);
    }
    if (c_.store_->admit_observer(observer, process, file) != result::G2_OK) return fail();
  }
  if (!gc_attach_udp(process, file)) return fail();
  if (c_.expiry_.start() != result::G2_OK) return fail();
  std::lock_guard guard(c_.lock_);
  c_.enrolled_ = true;
  return result::G2_OK;
}

// The enrolment's UDP module, and the route authority of the admission coordinator.
bool CoordinatorEnrolment::gc_attach_udp(kernel::ProcessId process, kernel::FileId file) {
  UdpModuleSetup udp;
  udp.engine = &c_.engine_;
  udp.store = c_.store_.get();
  udp.owner_holds = [this, process, file] { return c_.gc_owner_lease(process, file); };
  udp.now_ms = [this] { return c_.kernel_.interrupt_time_ms(); };
  udp.delay_ms = [this](std::uint32_t ms) { c_.kernel_.delay_ms(ms); };
  udp.owner_process = process;
  udp.owner_file = file;
  udp.driver = c_.setup_.driver_instance;
  udp.service = c_.service_;
  udp.family = c_.family_;
  udp.remove_lock = c_.setup_.remove_lock;
  udp.diagnostics = c_.ring_.get();
  c_.udp_ = UdpModule::create(udp);
  if (!c_.udp_ || c_.setup_.admission == nullptr) return false;
  c_.setup_.admission->attach(&c_, [this](std::uint64_t scope, const filtering::ClassifyValues& v) {
    return c_.classify_.gc_admission_query(scope, v);
  });
  return true;
}

}  // namespace quorvan::driver
