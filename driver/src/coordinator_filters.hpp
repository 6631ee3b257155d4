#pragma once

// The route coordinator's scoped TCP filters: the twelve TCP roles and their layers, the GUID
// keys of its filtering objects, the exact descriptor of a filter, the append-only filter table, the
// inventory that proves an installed filter still matches its descriptor, and the notify
// callback that keeps foreign filters off the coordinator's callouts.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "driver/native_records.hpp"
#include "platform/filter_engine.hpp"
#include "platform/kernel_model.hpp"

namespace quorvan::driver {

namespace filtering = platform::filtering;

// The TCP roles, numbers fixed.
inline constexpr std::uint32_t G2B_ORIGINAL_AUTH = 1;
inline constexpr std::uint32_t G2B_ACCEPT = 2;
inline constexpr std::uint32_t G2B_RESOURCE = 3;
inline constexpr std::uint32_t G2B_PROXY_AUTH = 4;
inline constexpr std::uint32_t G2B_REDIRECT = 5;
inline constexpr std::uint32_t G2B_LISTENER = 6;
inline constexpr std::uint32_t G2B_GAME_CLOSE = 7;
inline constexpr std::uint32_t G2B_SERVICE_CLOSE = 8;
inline constexpr std::uint32_t G2B_GAME_FLOW = 9;
inline constexpr std::uint32_t G2B_SERVICE_FLOW = 10;
inline constexpr std::uint32_t G2B_SERVICE_RELEASE = 11;
inline constexpr std::uint32_t G2B_GAME_RELEASE = 12;
inline constexpr std::uint32_t G2C_ROLES = 12;

inline constexpr std::uint32_t G2B_GAME_ROLE = 1;
inline constexpr std::uint32_t G2B_SERVICE_ROLE = 2;

inline constexpr std::size_t G2N_SCOPES = 64;
inline constexpr std::size_t GC_FILTERS = G2N_SCOPES * 10 + 14;

inline constexpr std::uint32_t G2C_FILTER_DATA1 = 0xa7e2f002;
inline constexpr std::uint32_t G2C_CALLOUT_DATA1 = 0xa7e2c002;
inline constexpr filtering::Guid G2C_PROVIDER_INIT{
    0xa7e2a001, 0xbfc9, 0x5002, {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x02}};
inline constexpr filtering::Guid G2C_SUBLAYER_INIT{
    0xa7e2a002, 0xbfc9, 0x5002, {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x02}};
inline constexpr std::uint64_t kScopedFilterWeight = 0x10000;
inline constexpr const char* kScopedFilterName = "Quorvan Gen2 scoped TCP filter";

enum class KeyKind { filter, callout };

filtering::Guid gc_key(std::uint32_t role, std::uint32_t family, std::uint64_t scope, KeyKind kind);
// The role's layer for the family; none for an unknown role or family.
std::optional<filtering::Layer> gc_layer(std::uint32_t role, std::uint32_t family);
bool gc_game(std::uint32_t role);
bool gc_observation_role(std::uint32_t role);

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
                                   ByteView security_descriptor);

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
