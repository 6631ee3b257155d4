#include "platform/filter_engine.hpp"

#include <cstdio>

namespace quorvan::platform::wfp {

std::string Guid::text() const {
  char out[40];
  std::snprintf(out, sizeof out, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", data1,
                data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                data4[6], data4[7]);
  return out;
}

std::optional<std::uint32_t> FilterEngine::injected() {
  if (fail_countdown_ == 0) return std::nullopt;
  if (--fail_countdown_ != 0) return std::nullopt;
  return fail_status_;
}

void FilterEngine::fail_call(std::uint32_t nth, std::uint32_t status) {
  std::lock_guard guard(mutex_);
  fail_countdown_ = nth;
  fail_status_ = status;
}

std::uint32_t FilterEngine::ready(SessionId session) {
  if (!sessions_.contains(session)) return error::kSessionNotFound;
  if (auto status = injected()) return *status;
  // Another session's transaction holds the engine.
  if (transaction_ && *transaction_ != session) return error::kTransactionInProgress;
  return error::kSuccess;
}

void FilterEngine::owned_by(SessionId session, const Guid& key) {
  if (sessions_.at(session)) state_.owners[key] = session;
}

SessionId FilterEngine::open_session(bool dynamic) {
  std::lock_guard guard(mutex_);
  const SessionId id = next_session_++;
  sessions_[id] = dynamic;
  return id;
}

std::uint32_t FilterEngine::close_session(SessionId session) {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return error::kSessionNotFound;
  if (transaction_ == session) {
    state_ = std::move(*before_);
    before_.reset();
    transaction_.reset();
  }
  // Filters first, then callouts, sublayers and providers: nothing is left naming a gone key.
  std::vector<std::function<void()>> notes;
  std::vector<std::uint64_t> filters;
  for (const auto& [id, owner] : state_.filter_owners) {
    if (owner == session) filters.push_back(id);
  }
  for (auto id : filters) remove_filter(id, notes);
  for (auto owner = state_.owners.begin(); owner != state_.owners.end();) {
    if (owner->second == session) {
      state_.callouts.erase(owner->first);
      state_.sublayers.erase(owner->first);
      state_.providers.erase(owner->first);
      owner = state_.owners.erase(owner);
    } else {
      ++owner;
    }
  }
  sessions_.erase(it);
  for (auto& note : notes) note();
  return error::kSuccess;
}

std::uint32_t FilterEngine::begin(SessionId session) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (transaction_) return error::kTransactionInProgress;
  transaction_ = session;
  before_ = state_;
  return error::kSuccess;
}

std::uint32_t FilterEngine::commit(SessionId session) {
  std::lock_guard guard(mutex_);
  if (transaction_ != session) return error::kNoTransaction;
  if (auto status = injected()) {
    state_ = std::move(*before_);
    before_.reset();
    transaction_.reset();
    return *status;
  }
  before_.reset();
  transaction_.reset();
  return error::kSuccess;
}

std::uint32_t FilterEngine::abort(SessionId session) {
  std::lock_guard guard(mutex_);
  if (transaction_ != session) return error::kNoTransaction;
  state_ = std::move(*before_);
  before_.reset();
  transaction_.reset();
  return error::kSuccess;
}

std::uint32_t FilterEngine::add_provider(SessionId session, const Provider& provider) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (state_.providers.contains(provider.key)) return error::kAlreadyExists;
  state_.providers[provider.key] = provider;
  owned_by(session, provider.key);
  return error::kSuccess;
}

std::uint32_t FilterEngine::add_sublayer(SessionId session, const Sublayer& sublayer) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (state_.sublayers.contains(sublayer.key)) return error::kAlreadyExists;
  if (sublayer.provider && !state_.providers.contains(*sublayer.provider)) {
    return error::kProviderNotFound;
  }
  state_.sublayers[sublayer.key] = sublayer;
  owned_by(session, sublayer.key);
  return error::kSuccess;
}

std::uint32_t FilterEngine::add_callout(SessionId session, const Callout& callout,
                                        std::uint32_t* id) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (state_.callouts.contains(callout.key)) return error::kAlreadyExists;
  if (callout.provider && !state_.providers.contains(*callout.provider)) {
    return error::kProviderNotFound;
  }
  Callout stored = callout;
  auto [known, fresh] = callout_ids_.try_emplace(callout.key, next_callout_);
  if (fresh) ++next_callout_;
  stored.callout_id = known->second;
  stored.flags &= ~kCalloutFlagRegistered;
  state_.callouts[callout.key] = stored;
  owned_by(session, callout.key);
  if (id) *id = stored.callout_id;
  return error::kSuccess;
}

std::uint32_t FilterEngine::add_filter(SessionId session, const Filter& filter,
                                       std::uint64_t* id) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (!filter.key.is_nil()) {
    for (const auto& [fid, existing] : state_.filters) {
      if (existing.key == filter.key) return error::kAlreadyExists;
    }
  }
  if (filter.provider && !state_.providers.contains(*filter.provider)) {
    return error::kProviderNotFound;
  }
  if (!state_.sublayers.contains(filter.sublayer)) return error::kSublayerNotFound;
  Filter stored = filter;
  const bool calls_out = filter.action == ActionType::callout_terminating ||
                         filter.action == ActionType::callout_inspection ||
                         filter.action == ActionType::callout_unknown;
  if (calls_out) {
    auto callout = state_.callouts.find(filter.callout);
    if (callout == state_.callouts.end()) return error::kCalloutNotFound;
  }
  stored.filter_id = next_filter_++;
  // A registered callout sees the filter before it exists and may refuse it.
  if (calls_out) {
    auto notify = registered_.find(filter.callout);
    if (notify != registered_.end() && notify->second) {
      const std::uint32_t answer = notify->second(NotifyType::add_filter, stored);
      if (answer != error::kSuccess) return answer;
    }
  }
  state_.filters[stored.filter_id] = stored;
  if (sessions_.at(session)) state_.filter_owners[stored.filter_id] = session;
  if (id) *id = stored.filter_id;
  return error::kSuccess;
}

std::uint32_t FilterEngine::remove_filter(std::uint64_t id,
                                          std::vector<std::function<void()>>& notes) {
  auto it = state_.filters.find(id);
  if (it == state_.filters.end()) return error::kFilterNotFound;
  const Filter gone = it->second;
  state_.filters.erase(it);
  state_.filter_owners.erase(id);
  auto notify = registered_.find(gone.callout);
  if (notify != registered_.end() && notify->second) {
    CalloutNotify call = notify->second;
    notes.push_back([call, gone] { call(NotifyType::delete_filter, gone); });
  }
  return error::kSuccess;
}

std::uint32_t FilterEngine::delete_filter_by_id(SessionId session, std::uint64_t id) {
  std::vector<std::function<void()>> notes;
  std::uint32_t status = 0;
  {
    std::lock_guard guard(mutex_);
    status = ready(session);
    if (status == error::kSuccess) status = remove_filter(id, notes);
  }
  for (auto& note : notes) note();
  return status;
}

std::uint32_t FilterEngine::delete_filter_by_key(SessionId session, const Guid& key) {
  std::uint64_t id = 0;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [fid, f] : state_.filters) {
      if (f.key == key) id = fid;
    }
  }
  if (id == 0) {
    std::lock_guard guard(mutex_);
    const auto status = ready(session);
    return status != error::kSuccess ? status : error::kFilterNotFound;
  }
  return delete_filter_by_id(session, id);
}

std::uint32_t FilterEngine::delete_callout(SessionId session, const Guid& key) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (!state_.callouts.contains(key)) return error::kCalloutNotFound;
  for (const auto& [id, f] : state_.filters) {
    if (f.callout == key) return error::kInUse;
  }
  state_.callouts.erase(key);
  state_.owners.erase(key);
  return error::kSuccess;
}

std::uint32_t FilterEngine::delete_sublayer(SessionId session, const Guid& key) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (!state_.sublayers.contains(key)) return error::kSublayerNotFound;
  for (const auto& [id, f] : state_.filters) {
    if (f.sublayer == key) return error::kInUse;
  }
  state_.sublayers.erase(key);
  state_.owners.erase(key);
  return error::kSuccess;
}

std::uint32_t FilterEngine::delete_provider(SessionId session, const Guid& key) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (!state_.providers.contains(key)) return error::kProviderNotFound;
  for (const auto& [k, s] : state_.sublayers) {
    if (s.provider == key) return error::kInUse;
  }
  for (const auto& [k, c] : state_.callouts) {
    if (c.provider == key) return error::kInUse;
  }
  for (const auto& [id, f] : state_.filters) {
    if (f.provider == key) return error::kInUse;
  }
  state_.providers.erase(key);
  state_.owners.erase(key);
  return error::kSuccess;
}

std::optional<Provider> FilterEngine::provider(const Guid& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.providers.find(key);
  if (it == state_.providers.end()) return std::nullopt;
  return it->second;
}

std::optional<Sublayer> FilterEngine::sublayer(const Guid& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.sublayers.find(key);
  if (it == state_.sublayers.end()) return std::nullopt;
  return it->second;
}

std::optional<Callout> FilterEngine::callout(const Guid& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.callouts.find(key);
  if (it == state_.callouts.end()) return std::nullopt;
  Callout out = it->second;
  if (registered_.contains(key)) out.flags |= kCalloutFlagRegistered;
  return out;
}

std::optional<Filter> FilterEngine::filter_by_id(std::uint64_t id) const {
  std::lock_guard guard(mutex_);
  auto it = state_.filters.find(id);
  if (it == state_.filters.end()) return std::nullopt;
  return it->second;
}

std::optional<Filter> FilterEngine::filter_by_key(const Guid& key) const {
  std::lock_guard guard(mutex_);
  for (const auto& [id, f] : state_.filters) {
    if (f.key == key) return f;
  }
  return std::nullopt;
}

std::vector<Filter> FilterEngine::filters(std::optional<Layer> layer) const {
  std::lock_guard guard(mutex_);
  std::vector<Filter> out;
  for (const auto& [id, f] : state_.filters) {
    if (!layer || f.layer == *layer) out.push_back(f);
  }
  return out;
}

std::uint32_t FilterEngine::register_callout(const Guid& key, CalloutNotify notify,
                                             std::uint32_t* id) {
  std::lock_guard guard(mutex_);
  if (auto status = injected()) return *status;
  if (registered_.contains(key)) return error::kAlreadyExists;
  auto [known, fresh] = callout_ids_.try_emplace(key, next_callout_);
  if (fresh) ++next_callout_;
  registered_[key] = std::move(notify);
  if (id) *id = known->second;
  return error::kSuccess;
}

std::uint32_t FilterEngine::unregister_callout(const Guid& key) {
  std::lock_guard guard(mutex_);
  if (auto status = injected()) return *status;
  if (!registered_.contains(key)) return error::kCalloutNotFound;
  for (const auto& [id, f] : state_.filters) {
    if (f.callout == key) return error::kInUse;
  }
  registered_.erase(key);
  return error::kSuccess;
}

bool FilterEngine::callout_registered(const Guid& key) const {
  std::lock_guard guard(mutex_);
  return registered_.contains(key);
}

void FilterEngine::tamper_filter(std::uint64_t id, const std::function<void(Filter&)>& change) {
  std::lock_guard guard(mutex_);
  auto it = state_.filters.find(id);
  if (it != state_.filters.end()) change(it->second);
}

}  // namespace quorvan::platform::wfp
