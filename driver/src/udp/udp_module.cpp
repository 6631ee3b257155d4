// The UDP module's life: one module at a time, its namespace's callouts handed to its parts,
// its worker started; at its end every flow detached, the worker stopped, every request still
// held completed as cancelled and the injection handles destroyed.

#include "udp_module.hpp"

#include <atomic>

#include "driver/native_codes.hpp"
#include "endpoint_engine.hpp"
#include "route_store.hpp"

namespace quorvan::driver {

using namespace result;
using namespace udp_detail;
using filtering::CalloutDecision;
using filtering::ClassifyValues;

namespace {

// gu_active: at most one module at a time.
std::atomic<const UdpModule*> active_module{nullptr};

}  // namespace

UdpModule::UdpModule(const UdpModuleSetup& setup) : t_(setup) {}

std::unique_ptr<UdpModule> UdpModule::create(const UdpModuleSetup& setup) {
  if (platform::kernel::current_irql() != platform::kernel::Irql::passive ||
      setup.engine == nullptr || setup.store == nullptr || !setup.owner_holds || !setup.now_ms ||
      !setup.delay_ms || (setup.family != 0 && setup.family != 4 && setup.family != 6)) {
    return nullptr;
  }
  std::unique_ptr<UdpModule> module(new UdpModule(setup));
  const UdpModule* none = nullptr;
  if (!active_module.compare_exchange_strong(none, module.get())) return nullptr;
  module->active_ = true;
  if (!setup.owner_holds()) return nullptr;
  // The namespace; its notifications for scope filters go to the scope table.
  module->t_.names_.set_scope_notify(
      [m = module.get()](filtering::NotifyType type, const filtering::Filter& filter) {
        return m->publication_.scope_notify(type, filter);
      });
  module->t_.names_.set_classify(
      [m = module.get()](const filtering::ClassifyValues& values, const filtering::Filter& filter) {
        return m->gu_classify(values, filter);
      },
      [m = module.get()](filtering::Layer layer, std::uint32_t callout, std::uint64_t context) {
        m->flow_table_.gu_delete(layer, callout, context);
      });
  module->t_.injection_handles_[0] = setup.engine->create_injection_handle();
  if (setup.family == 0) module->t_.injection_handles_[1] = setup.engine->create_injection_handle();
  if (module->t_.names_.gu_register() != 0) return nullptr;  // 8: destroyed
  module->worker_ = std::thread([m = module.get()] { m->reaper_.worker(); });
  return module;
}

UdpModule::~UdpModule() {
  ending_.fence(0);
  // Every flow is detached while the worker still reaps; then the worker stops and every
  // request still held completes as cancelled.
  if (worker_.joinable()) reaper_.gu_detach_flows();
  {
    std::lock_guard guard(t_.lock_);
    t_.stopping_ = true;
  }
  t_.wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (std::size_t i = 0; i < t_.requests_.size(); ++i) {
    bool held = false;
    {
      std::lock_guard guard(t_.lock_);
      held = t_.requests_[i].used;
      if (held) t_.requests_[i].cancelled = true;
    }
    if (!held) continue;
    if (auto done = finish_.gu_finish(i, status::STATUS_CANCELLED, {}))
      finish_.complete(std::move(*done));
  }
  // The namespace's session goes with its objects; unregistering the callouts removes the
  // flows' contexts first.
  t_.names_.set_scope_notify({});
  t_.names_.gu_unregister();
  injection_.gu_destroy_injection_handles();
  if (active_) {
    const UdpModule* self = this;
    active_module.compare_exchange_strong(self, nullptr);
  }
}

CalloutDecision UdpModule::gu_classify(const ClassifyValues& v, const filtering::Filter& filter) {
  // The role from the filter.
  std::uint32_t role = 0, family = 0;
  std::size_t slot = kUdpScopes;
  {
    std::lock_guard guard(t_.lock_);
    for (const std::uint32_t f : {4u, 6u}) {
      if (t_.names_.serves(f) && t_.names_.datagram_id(f) != 0 &&
          filter.filter_id == t_.names_.datagram_id(f)) {
        role = G2U_ROLE_DATAGRAM;
        family = f;
      }
    }
    for (std::size_t i = 0; role == 0 && i < t_.scopes_.size(); ++i) {
      const UdpScopeSlot& s = t_.scopes_[i];
      if (!s.used) continue;
      for (std::size_t k = 0; k < s.filter.size(); ++k) {
        if (s.filter[k] == 0 || s.filter[k] != filter.filter_id) continue;
        role = k % 2 == 0 ? G2U_ROLE_AUTH : G2U_ROLE_RELEASE;
        family = k >= 2 ? 6 : t_.scope_family(s);
        slot = i;
      }
    }
  }
  if (role == G2U_ROLE_DATAGRAM) return capture_.gu_classify_datagram(v, family);
  if (role == G2U_ROLE_AUTH)
    return connects_.gu_classify_connect(v, slot, family, filter.filter_id);
  if (role == G2U_ROLE_RELEASE) connects_.gu_release(v, slot);
  return proceed();
}

}  // namespace quorvan::driver
