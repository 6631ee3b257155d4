#pragma once

// The route coordinator's scoped TCP filters: the append-only filter table, the inventory that
// proves an installed filter still matches its descriptor, and the notify callback that keeps
// foreign filters off the coordinator's callouts. The roles, their layers, the keys and the exact
// descriptor of a filter are the driver's contract (driver/filter_keys.hpp).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "driver/filter_keys.hpp"
#include "driver/native_records.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

namespace filtering = platform::filtering;

inline constexpr std::uint32_t G2B_GAME_ROLE = 1;
inline constexpr std::uint32_t G2B_SERVICE_ROLE = 2;

inline constexpr std::size_t G2N_SCOPES = 64;
inline constexpr std::size_t GC_FILTERS = G2N_SCOPES * 10 + 14;

// SHA-256 over SHA-256(application id) followed by SHA-256(security descriptor).
Bytes32 gc_conditions(ByteView app_id, ByteView security_descriptor);

// G2B_FILTER_BINDING: what the store keeps of a filter.
struct FilterBinding {
  std::uint64_t native_filter_id = 0;
  std::uint64_t generation = 1;
  std::uint32_t role = 0;
  std::uint32_t application_role = 0;
  std::uint32_t family = 0;
  std::uint32_t protocol = 6;
  std::uint32_t runtime_layer = 0;
  std::uint32_t callout_id = 0;
  std::uint32_t mapped = 0;
  filtering::Guid filter_key;
  filtering::Guid provider_key;
  filtering::Guid sublayer_key;
  filtering::Guid callout_key;
  Bytes32 condition_digest{};
};

// GC_FILTER.
struct FilterEntry {
  FilterBinding binding;
  filtering::Guid key;
  std::uint64_t scope = 0;  // 0 for the service's own filters
  bool expected = false;
  bool installed = false;
};

// What a deleted coordinator filter means for the coordinator: a scoped filter fences its scope
// (reason 15); a service filter degrades the store.
struct FilterLoss {
  std::uint64_t scope = 0;
  bool service = false;
};
inline constexpr std::uint32_t kFenceFilterDeleted = 15;

class CoordinatorFilters {
 public:
  // `family` is the owner's: 0 for both, else 4 or 6.
  explicit CoordinatorFilters(std::uint32_t family) : family_(family) {
    // The whole table up front: entries are added under a spin lock, where nothing allocates.
    entries_.reserve(GC_FILTERS);
  }

  bool gc_family(std::uint32_t family) const;
  std::size_t gc_callout_index(std::uint32_t role, std::uint32_t family) const;
  // The callout id the registration got for the role and family.
  void set_callout_id(std::uint32_t role, std::uint32_t family, std::uint32_t id);
  std::uint32_t callout_id(std::uint32_t role, std::uint32_t family) const;

  // The exact descriptor of an entry's filter.
  static filtering::Filter gc_descriptor(const FilterEntry& entry, ByteView app_id,
                                         ByteView security_descriptor) {
    return driver::gc_descriptor(entry.binding.role, entry.binding.family, entry.scope, entry.key,
                                 app_id, security_descriptor);
  }

  // gc_add_filter: inside the caller's transaction; the index of the entry made (also on a
  // failed add, which leaves it expected but not installed) and the status.
  struct Added {
    std::uint32_t status = 0;
    std::optional<std::size_t> entry;
  };
  Added gc_add_filter(filtering::FilterEngine& engine, filtering::SessionId session, std::uint32_t role,
                      std::uint32_t family, std::uint64_t scope, ByteView app_id,
                      ByteView security_descriptor, const Bytes32& digest, std::uint32_t mapped);

  // gc_inventory: true when the installed filter and its callout match exactly.
  bool gc_inventory(const filtering::FilterEngine& engine, std::size_t entry, ByteView app_id,
                    ByteView security_descriptor) const;

  // gc_notify: the coordinator's callouts' notify function. `registered` and `stopped` are the
  // coordinator's state; a deleted entry's consequence is appended to `losses`.
  std::uint32_t gc_notify(bool registered, bool stopped, filtering::NotifyType type,
                          const filtering::Filter* filter, std::vector<FilterLoss>& losses);

  // Clears `installed` for a filter the coordinator removed itself.
  void mark_removed(std::size_t entry);
  std::optional<FilterEntry> entry(std::size_t index) const;
  // The entry installed for a native filter id, with its index.
  std::optional<std::pair<std::size_t, FilterEntry>> by_filter_id(std::uint64_t id) const;
  std::size_t count() const;

 private:
  std::uint32_t family_;
  mutable platform::kernel::SpinLock lock_;
  std::vector<FilterEntry> entries_;
  std::array<std::uint32_t, G2C_ROLES * 2> callout_ids_{};
};

}  // namespace quorvan::driver
