// The stream guard's objects in the coordinator's session (see coordinator_stream_guard.hpp).

#include "coordinator_stream_guard.hpp"

#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"

namespace quorvan::driver {

using namespace status;

namespace {

constexpr const char* kStreamProviderName = "Quorvan Gen2 conditional STREAM guard";
constexpr const char* kStreamSublayerName = "Quorvan Gen2 native STREAM leases";
constexpr const char* kStreamCalloutName = "Quorvan Gen2 conditional STREAM callout";

}  // namespace

StreamGuard::StreamGuard(RouteCoordinator& coordinator)
    : c_(coordinator), engine_(coordinator.engine_) {}

std::vector<StreamSlot> StreamGuard::stream_slots() const {
  if (c_.family_ == 0) {
    return {{G2S_GAME, 4}, {G2S_SERVICE, 4}, {G2S_GAME, 6}, {G2S_SERVICE, 6}};
  }
  return {{G2S_GAME, c_.family_}, {G2S_SERVICE, c_.family_}};
}

std::uint32_t StreamGuard::gs_register_callouts(std::vector<filtering::Guid>& registered) {
  const auto slots = stream_slots();
  for (std::size_t j = 0; j < slots.size(); ++j) {
    const auto key = gs_key(slots[j].role, slots[j].family, KeyKind::callout);
    std::uint32_t id = 0;
    const auto notify = [this](filtering::NotifyType type, const filtering::Filter& filter) {
      return gs_notify(type, filter);
    };
    const auto classify = [this](const filtering::ClassifyValues& values,
                                 const filtering::Filter& filter) {
      return c_.leases_.gc_stream_classify(values, filter);
    };
    const auto flow_delete = [this](filtering::Layer layer, std::uint32_t callout,
                                    std::uint64_t context) {
      c_.leases_.gc_stream_delete(layer, callout, context);
    };
    if (engine_.register_callout(key, notify, &id, classify, flow_delete) !=
        filtering::error::kSuccess) {
      return STATUS_ACCESS_DENIED;
    }
    registered.push_back(key);
    stream_callout_[j] = id;
  }
  return STATUS_SUCCESS;
}

std::uint32_t StreamGuard::gs_register_management(filtering::SessionId session) {
  bool ok = engine_.add_provider(session, {G2S_PROVIDER_INIT, kStreamProviderName, 0, {}, {}}) ==
            filtering::error::kSuccess;
  filtering::Sublayer sublayer;
  sublayer.key = G2S_SUBLAYER_INIT;
  sublayer.name = kStreamSublayerName;
  sublayer.provider = G2S_PROVIDER_INIT;
  sublayer.weight = kStreamSublayerWeight;
  ok = ok && engine_.add_sublayer(session, sublayer) == filtering::error::kSuccess;
  const auto slots = stream_slots();
  for (std::size_t j = 0; ok && j < slots.size(); ++j) {
    filtering::Callout callout;
    callout.key = gs_key(slots[j].role, slots[j].family, KeyKind::callout);
    callout.name = kStreamCalloutName;
    callout.provider = G2S_PROVIDER_INIT;
    callout.applicable_layer = stream_layer(slots[j].family);
    ok = engine_.add_callout(session, callout) == filtering::error::kSuccess;
    if (!ok) break;
    {
      std::lock_guard guard(c_.lock_);
      stream_installed_[j] = true;
    }
    std::uint64_t id = 0;
    ok = engine_.add_filter(session, gs_descriptor(slots[j].role, slots[j].family), &id) ==
         filtering::error::kSuccess;
    std::lock_guard guard(c_.lock_);
    stream_filter_[j] = id;
  }
  return ok ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

bool StreamGuard::gs_inventory() const {
  const auto provider = engine_.provider(G2S_PROVIDER_INIT);
  const auto sublayer = engine_.sublayer(G2S_SUBLAYER_INIT);
  if (!provider || provider->flags != 0 || !provider->provider_data.empty() || !sublayer ||
      sublayer->provider != G2S_PROVIDER_INIT || sublayer->weight != kStreamSublayerWeight ||
      sublayer->flags != 0 || !sublayer->provider_data.empty()) {
    return false;
  }
  const auto slots = stream_slots();
  for (std::size_t j = 0; j < slots.size(); ++j) {
    std::uint64_t id = 0;
    std::uint32_t callout_id = 0;
    {
      std::lock_guard guard(c_.lock_);
      id = stream_filter_[j];
      callout_id = stream_callout_[j];
    }
    const auto key = gs_key(slots[j].role, slots[j].family, KeyKind::filter);
    const auto callout_key = gs_key(slots[j].role, slots[j].family, KeyKind::callout);
    const auto layer = stream_layer(slots[j].family);
    const auto f = id == 0 ? std::nullopt : engine_.filter_by_id(id);
    if (!f || f->filter_id != id || (f->flags & ~filtering::kFilterFlagIndexed) != 0 ||
        f->key != key || f->provider != G2S_PROVIDER_INIT || f->sublayer != G2S_SUBLAYER_INIT ||
        f->layer != layer || f->action != filtering::ActionType::callout_unknown ||
        f->callout != callout_key || f->raw_context != 0 || !f->provider_data.empty() ||
        !f->conditions.empty() || f->weight != kStreamFilterWeight) {
      return false;
    }
    const auto c = engine_.callout(callout_key);
    if (!c || c->flags != filtering::kCalloutFlagRegistered || callout_id == 0 ||
        c->callout_id != callout_id || c->key != callout_key || c->provider != G2S_PROVIDER_INIT ||
        c->applicable_layer != layer || !c->provider_data.empty()) {
      return false;
    }
  }
  return true;
}

std::uint32_t StreamGuard::gs_notify(filtering::NotifyType type, const filtering::Filter& filter) {
  const bool deletion = type == filtering::NotifyType::delete_filter;
  if (!deletion && filter.key.is_nil()) return STATUS_ACCESS_DENIED;
  // The slot whose filter this is, on that slot's own callout.
  const auto slots = stream_slots();
  const auto callout = engine_.callout(filter.callout);
  for (std::size_t j = 0; j < slots.size(); ++j) {
    std::lock_guard guard(c_.lock_);
    const bool same = deletion
                          ? filter.filter_id != 0 && stream_filter_[j] == filter.filter_id
                          : gs_key(slots[j].role, slots[j].family, KeyKind::filter) == filter.key;
    if (!same || stream_callout_[j] == 0 || !callout || callout->callout_id != stream_callout_[j]) {
      continue;
    }
    if (deletion) {
      stream_installed_[j] = false;
      c_.store_->degrade();
    }
    return c_.stopped_.load() ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
  }
  return STATUS_ACCESS_DENIED;
}

}  // namespace quorvan::driver
