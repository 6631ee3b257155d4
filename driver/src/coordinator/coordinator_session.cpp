// The coordinator's filtering session (see coordinator_session.hpp).

#include "coordinator_session.hpp"

#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using namespace status;

namespace {

constexpr const char* kProviderName = "Quorvan Gen2 native TCP (dynamic)";
constexpr const char* kSublayerName = "Quorvan Gen2 scoped TCP";
constexpr const char* kCalloutName = "Quorvan Gen2 native TCP callout";
// The service's own filters, in the order enrollment adds them.
constexpr std::uint32_t kServiceRoles[] = {G2B_ACCEPT,         G2B_RESOURCE,      G2B_PROXY_AUTH,
                                           G2B_LISTENER,       G2B_SERVICE_CLOSE, G2B_SERVICE_FLOW,
                                           G2B_SERVICE_RELEASE};

std::vector<std::uint32_t> families_of(std::uint32_t family) {
  if (family == 0) return {4, 6};
  return {family};
}

}  // namespace

CoordinatorSession::CoordinatorSession(RouteCoordinator& coordinator)
    : c_(coordinator), engine_(coordinator.engine_) {}

std::uint32_t CoordinatorSession::gc_register() {
  writer_.lock();
  const auto done = [&](std::uint32_t status) {
    writer_.unlock();
    return status;
  };
  filters_ = std::make_unique<CoordinatorFilters>(c_.family_);
  // Subscribed before the session opens, so no state change after the open is missed.
  if (!bfe_subscription_) {
    bfe_subscription_ = engine_.subscribe_state([this](bool) { gc_bfe_changed(); });
  }
  // A dynamic session: its objects vanish with it.
  const filtering::SessionId opened = engine_.open_session(true);
  if (opened == 0) {
    management_dead_.store(true);
    return done(STATUS_DEVICE_NOT_READY);
  }
  session_ = opened;
  management_live_.store(true);
  if (!engine_.running()) {
    management_dead_.store(true);
    return done(STATUS_DEVICE_NOT_READY);
  }
  if (const std::uint32_t status = gc_register_callouts(); status != STATUS_SUCCESS) {
    return done(status);
  }
  // Provider, sublayer and management callouts in one transaction.
  if (engine_.begin(*session_) != filtering::error::kSuccess) return done(STATUS_ACCESS_DENIED);
  bool ok = engine_.add_provider(*session_, {G2C_PROVIDER_INIT, kProviderName, 0, {}, {}}) ==
            filtering::error::kSuccess;
  filtering::Sublayer sublayer;
  sublayer.key = G2C_SUBLAYER_INIT;
  sublayer.name = kSublayerName;
  sublayer.provider = G2C_PROVIDER_INIT;
  sublayer.weight = kCoordinatorSublayerWeight;
  ok = ok && engine_.add_sublayer(*session_, sublayer) == filtering::error::kSuccess;
  for (const std::uint32_t f : families_of(c_.family_)) {
    for (std::uint32_t role = 1; ok && role <= G2C_ROLES; ++role) {
      filtering::Callout callout;
      callout.key = gc_key(role, f, 0, KeyKind::callout);
      callout.name = kCalloutName;
      callout.provider = G2C_PROVIDER_INIT;
      callout.applicable_layer = *gc_layer(role, f);
      ok = engine_.add_callout(*session_, callout) == filtering::error::kSuccess;
    }
  }
  ok = ok && c_.stream_guard_.gs_register_management(*session_) == STATUS_SUCCESS;
  if (!ok) {
    engine_.abort(*session_);
    return done(STATUS_ACCESS_DENIED);
  }
  if (engine_.commit(*session_) != filtering::error::kSuccess) return done(STATUS_ACCESS_DENIED);
  if (!namespace_inventory()) return done(STATUS_ACCESS_DENIED);
  return done(STATUS_SUCCESS);
}

// The coordinator's callouts and the stream callouts in the kernel; the writer lock is held.
std::uint32_t CoordinatorSession::gc_register_callouts() {
  // The callouts in the kernel.
  for (const std::uint32_t f : families_of(c_.family_)) {
    for (std::uint32_t role = 1; role <= G2C_ROLES; ++role) {
      const auto key = gc_key(role, f, 0, KeyKind::callout);
      std::uint32_t id = 0;
      const auto notify = [this](filtering::NotifyType type, const filtering::Filter& filter) {
        return filters_->gc_notify(true, c_.stopped_.load(), type, &filter, losses_);
      };
      const auto classify = [this](const filtering::ClassifyValues& values,
                                   const filtering::Filter& filter) {
        return c_.classify_.gc_classify(values, filter);
      };
      // The closure callouts hold the TCP flow slots as their flow contexts.
      filtering::FlowDelete flow_delete;
      if (role == G2B_GAME_CLOSE || role == G2B_SERVICE_CLOSE) {
        flow_delete = [this](filtering::Layer layer, std::uint32_t callout, std::uint64_t context) {
          c_.leases_.gc_flow_delete(layer, callout, context);
        };
      }
      if (engine_.register_callout(key, notify, &id, classify, flow_delete) !=
          filtering::error::kSuccess) {
        return STATUS_ACCESS_DENIED;
      }
      registered_callouts_.push_back(key);
      filters_->set_callout_id(role, f, id);
    }
  }
  // The stream callouts.
  return c_.stream_guard_.gs_register_callouts(registered_callouts_);
}

bool CoordinatorSession::namespace_inventory() const {
  const auto provider = engine_.provider(G2C_PROVIDER_INIT);
  const auto sublayer = engine_.sublayer(G2C_SUBLAYER_INIT);
  return provider && provider->flags == 0 && provider->provider_data.empty() && sublayer &&
         sublayer->provider == G2C_PROVIDER_INIT &&
         sublayer->weight == kCoordinatorSublayerWeight && sublayer->flags == 0 &&
         sublayer->provider_data.empty();
}

// The service's own filters of each family, in one transaction.
bool CoordinatorSession::gc_add_service_filters() {
  kernel::PushLock& writer = writer_;
  writer.lock();
  bool added = engine_.begin(*session_) == filtering::error::kSuccess;
  for (const std::uint32_t f : families_of(c_.family_)) {
    for (const std::uint32_t role : kServiceRoles) {
      if (!added) break;
      auto got = filters_->gc_add_filter(engine_, *session_, role, f, 0, c_.app_, c_.sd_,
                                         c_.condition_digest_, 0);
      if (got.entry) service_entries_.push_back(*got.entry);
      added = got.status == filtering::error::kSuccess;
    }
  }
  if (!added) {
    engine_.abort(*session_);
    writer.unlock();
    return false;
  }
  const bool committed = engine_.commit(*session_) == filtering::error::kSuccess;
  writer.unlock();
  return committed;
}

std::vector<FilterBinding> CoordinatorSession::service_bindings(std::uint32_t family) const {
  std::vector<FilterBinding> out;
  if (!filters_) return out;
  for (const std::size_t i : service_entries_) {
    const auto e = filters_->entry(i);
    if (e && e->installed && e->binding.family == family) out.push_back(e->binding);
  }
  return out;
}

void CoordinatorSession::gc_bfe_changed() {
  // Whatever the new state, a live session did not survive it. The owner is fenced at once (no
  // expiry pass runs yet to do it later): the store is degraded and every request refused.
  if (!management_live_.load() || management_dead_.exchange(true)) return;
  c_.store_->degrade();
  c_.stopped_.store(true);
}

void CoordinatorSession::gc_unregister() {
  if (bfe_subscription_) engine_.unsubscribe_state(*bfe_subscription_);
  bfe_subscription_.reset();
  writer_.lock();
  // Closing the dynamic session deletes its objects, the filters first.
  if (session_) engine_.close_session(*session_);
  session_.reset();
  std::vector<filtering::Guid> busy;
  for (const auto& key : registered_callouts_) {
    if (engine_.unregister_callout(key) != filtering::error::kSuccess &&
        engine_.callout_registered(key)) {
      busy.push_back(key);
    }
  }
  registered_callouts_ = std::move(busy);
  writer_.unlock();
}

bool CoordinatorSession::registration_parked() const {
  writer_.lock();
  const bool parked = !registered_callouts_.empty();
  writer_.unlock();
  return parked;
}

bool CoordinatorSession::parked_retry() {
  if (registration_parked()) gc_unregister();
  return !registration_parked();
}

bool CoordinatorSession::management_open() const {
  writer_.lock();
  const bool open = session_.has_value();
  writer_.unlock();
  return open;
}

}  // namespace quorvan::driver
