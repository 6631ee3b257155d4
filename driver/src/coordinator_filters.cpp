#include "coordinator_filters.hpp"

#include <algorithm>

#include "platform/security/crypto.hpp"

namespace quorvan::driver {

namespace {

bool role_ok(std::uint32_t role) {
  return role >= 1 && role <= G2C_ROLES;
}

bool bytes_equal(const std::vector<std::uint8_t>& a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Bytes32 gc_conditions(ByteView app_id, ByteView security_descriptor) {
  const auto app = platform::sha256(app_id);
  const auto sd = platform::sha256(security_descriptor);
  std::array<std::uint8_t, 64> both{};
  std::copy(app.begin(), app.end(), both.begin());
  std::copy(sd.begin(), sd.end(), both.begin() + 32);
  return platform::sha256(both);
}

bool CoordinatorFilters::gc_family(std::uint32_t family) const {
  if (family != 4 && family != 6) return false;
  return family_ == 0 || family_ == family;
}

std::size_t CoordinatorFilters::gc_callout_index(std::uint32_t role, std::uint32_t family) const {
  return (role - 1) + (family_ == 0 && family == 6 ? G2C_ROLES : 0);
}

void CoordinatorFilters::set_callout_id(std::uint32_t role, std::uint32_t family,
                                        std::uint32_t id) {
  if (!role_ok(role) || !gc_family(family)) return;
  std::lock_guard guard(lock_);
  callout_ids_[gc_callout_index(role, family)] = id;
}

std::uint32_t CoordinatorFilters::callout_id(std::uint32_t role, std::uint32_t family) const {
  if (!role_ok(role) || !gc_family(family)) return 0;
  std::lock_guard guard(lock_);
  return callout_ids_[gc_callout_index(role, family)];
}

CoordinatorFilters::Added CoordinatorFilters::gc_add_filter(
    filtering::FilterEngine& engine, filtering::SessionId session, std::uint32_t role, std::uint32_t family,
    std::uint64_t scope, ByteView app_id, ByteView security_descriptor, const Bytes32& digest,
    std::uint32_t mapped) {
  constexpr std::uint32_t kInsufficientResources = 0xC000009A;
  const auto layer = gc_layer(role, family);
  if (!layer || !gc_family(family)) return {kInsufficientResources, std::nullopt};
  // Entries are appended and never reused.
  FilterEntry entry;
  entry.scope = scope;
  entry.key = gc_key(role, family, scope, KeyKind::filter);
  FilterBinding& b = entry.binding;
  b.role = role;
  b.application_role = gc_game(role) ? G2B_GAME_ROLE : G2B_SERVICE_ROLE;
  b.family = family;
  b.mapped = mapped;
  b.runtime_layer = static_cast<std::uint32_t>(*layer);
  b.callout_id = callout_id(role, family);
  b.filter_key = entry.key;
  b.provider_key = G2C_PROVIDER_INIT;
  b.sublayer_key = G2C_SUBLAYER_INIT;
  b.callout_key = gc_key(role, family, 0, KeyKind::callout);
  b.condition_digest = digest;
  entry.expected = true;
  std::size_t index = 0;
  {
    std::lock_guard guard(lock_);
    if (entries_.size() >= GC_FILTERS) return {kInsufficientResources, std::nullopt};
    index = entries_.size();
    entries_.push_back(entry);
  }
  // The engine call runs outside the lock, at passive level.
  std::uint64_t id = 0;
  const std::uint32_t status =
      engine.add_filter(session, gc_descriptor(entry, app_id, security_descriptor), &id);
  std::lock_guard guard(lock_);
  if (id != 0) entries_[index].binding.native_filter_id = id;
  if (status == filtering::error::kSuccess) entries_[index].installed = true;
  return {status, index};
}

bool CoordinatorFilters::gc_inventory(const filtering::FilterEngine& engine, std::size_t index,
                                      ByteView app_id, ByteView security_descriptor) const {
  const auto held = entry(index);
  if (!held || held->binding.native_filter_id == 0) return false;
  const filtering::Filter want = gc_descriptor(*held, app_id, security_descriptor);
  const auto got = engine.filter_by_id(held->binding.native_filter_id);
  if (!got || got->filter_id != held->binding.native_filter_id) return false;
  if ((got->flags & ~filtering::kFilterFlagIndexed) != 0 || !got->provider_data.empty()) return false;
  if (got->key != want.key || got->provider != want.provider || got->sublayer != want.sublayer ||
      got->layer != want.layer || got->action != want.action || got->callout != want.callout ||
      got->raw_context != want.raw_context || got->weight != want.weight) {
    return false;
  }
  if (got->conditions.size() != want.conditions.size()) return false;
  for (std::size_t i = 0; i < want.conditions.size(); ++i) {
    const auto& g = got->conditions[i];
    const auto& w = want.conditions[i];
    if (g.field != w.field || g.match != w.match || g.value.type != w.value.type) return false;
  }
  if (!bytes_equal(got->conditions[0].value.bytes, app_id) ||
      !bytes_equal(got->conditions[1].value.bytes, security_descriptor)) {
    return false;
  }
  if (want.conditions.size() == 3 && got->conditions[2].value.number != 6) return false;
  // The callout the filter names must be the coordinator's, registered, with the entry's id.
  if (held->binding.callout_id == 0) return false;
  const auto callout = engine.callout(want.callout);
  return callout && callout->flags == filtering::kCalloutFlagRegistered &&
         callout->callout_id == held->binding.callout_id && callout->key == want.callout &&
         callout->provider == G2C_PROVIDER_INIT && callout->applicable_layer == want.layer &&
         callout->provider_data.empty();
}

std::uint32_t CoordinatorFilters::gc_notify(bool registered, bool stopped, filtering::NotifyType type,
                                            const filtering::Filter* filter,
                                            std::vector<FilterLoss>& losses) {
  constexpr std::uint32_t kAccessDenied = 0xC0000022;
  if (!registered || filter == nullptr) return kAccessDenied;
  const auto names_callout = [&](const FilterEntry& e) {
    return e.binding.callout_key == filter->callout;
  };
  std::lock_guard guard(lock_);
  if (type == filtering::NotifyType::delete_filter) {
    for (auto& e : entries_) {
      if (e.expected && filter->filter_id != 0 && e.binding.native_filter_id == filter->filter_id &&
          names_callout(e)) {
        e.installed = false;
        losses.push_back({e.scope, e.scope == 0});
        return filtering::error::kSuccess;
      }
    }
    return kAccessDenied;
  }
  // Only a filter the coordinator itself expects may use its callouts.
  if (filter->key.is_nil() || stopped) return kAccessDenied;
  for (const auto& e : entries_) {
    if (e.expected && e.key == filter->key && names_callout(e)) return filtering::error::kSuccess;
  }
  return kAccessDenied;
}

void CoordinatorFilters::mark_removed(std::size_t index) {
  std::lock_guard guard(lock_);
  if (index < entries_.size()) entries_[index].installed = false;
}

std::optional<FilterEntry> CoordinatorFilters::entry(std::size_t index) const {
  std::lock_guard guard(lock_);
  if (index >= entries_.size()) return std::nullopt;
  return entries_[index];
}

std::optional<std::pair<std::size_t, FilterEntry>> CoordinatorFilters::by_filter_id(
    std::uint64_t id) const {
  std::lock_guard guard(lock_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (id != 0 && entries_[i].binding.native_filter_id == id) return std::pair{i, entries_[i]};
  }
  return std::nullopt;
}

std::size_t CoordinatorFilters::count() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace quorvan::driver
