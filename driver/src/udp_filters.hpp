#pragma once

// The UDP module's filtering objects: the comparisons that verify a filter read back from the
// engine and the namespace the module registers in its own dynamic session. The keys, the layer
// of each role and the exact descriptor of each filter are the driver's contract
// (driver/filter_keys.hpp).

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/filter_keys.hpp"
#include "driver/native_records.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver {

namespace filtering = platform::filtering;

inline constexpr const char* kUdpProviderName = "Quorvan Gen2 native UDP";
inline constexpr const char* kUdpSublayerName = "Quorvan Gen2 native UDP capture";
inline constexpr const char* kUdpCalloutName = "Quorvan Gen2 native UDP callout";

// role - 1, plus 3 for IPv6 on a module serving both families.
std::size_t gu_callout_index(std::uint32_t module_family, std::uint32_t role,
                             std::uint32_t family);

// The conditions match in any order, each expected one exactly once.
bool gu_conditions(const std::vector<filtering::Condition>& actual,
                   const std::vector<filtering::Condition>& expected);
// A filter read back is the one added: the same id, the expected flags (or with the indexed flag
// added), and every other property of the descriptor.
bool gu_filter_matches(const filtering::Filter& actual, const filtering::Filter& expected,
                       std::uint64_t filter_id);

// The module's namespace in its own dynamic session: the runtime callouts, the provider, the
// sublayer, the callouts' management objects and one datagram observer per served family.
// Scope filters are added by publication, which keeps their ids with its scopes.
class UdpNamespace {
 public:
  // family 0 serves both families; `delay_ms` is the kernel's delay, the pause between two
  // tries of a release the engine refused.
  UdpNamespace(filtering::FilterEngine& engine, std::uint32_t family,
               std::function<void(std::uint32_t ms)> delay_ms);
  ~UdpNamespace();
  UdpNamespace(const UdpNamespace&) = delete;
  UdpNamespace& operator=(const UdpNamespace&) = delete;

  // gu_register: an NT status; on failure the caller unregisters what was registered.
  std::uint32_t gu_register();
  // gu_unregister: closes the session and unregisters every callout. Safe to call twice.
  void gu_unregister();
  // gu_inventory_family for the datagram observer of a family.
  bool observer_verified(std::uint32_t family) const;
  // gu_notify for the observers: a filter naming a UDP callout that is not one of the
  // module's own is refused.
  std::uint32_t gu_notify(filtering::NotifyType type, const filtering::Filter& filter);

  // gu_inventory_family for a scope's auth or release filter of a family, by its stored id.
  bool scope_filter_verified(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                             ByteView app_id, ByteView security_descriptor,
                             std::uint64_t filter_id) const;
  // Where a notification for a scope filter goes (the module's scope table); a filter it does
  // not answer for is refused.
  using ScopeNotify = std::function<bool(filtering::NotifyType, const filtering::Filter&)>;
  void set_scope_notify(ScopeNotify notify);
  // The module's classify and flow-delete functions, given to every callout it registers.
  void set_classify(filtering::CalloutClassify classify, filtering::FlowDelete flow_delete);

  bool serves(std::uint32_t family) const;
  bool datagram_ready(std::uint32_t family) const;
  std::uint32_t callout_id(std::uint32_t role, std::uint32_t family) const;
  std::uint64_t datagram_id(std::uint32_t family) const;
  std::optional<filtering::SessionId> session() const { return session_; }

 private:
  bool namespace_holds() const;
  std::vector<std::uint32_t> families() const;
  static std::size_t family_slot(std::uint32_t family) { return family == 6 ? 1 : 0; }

  filtering::FilterEngine& engine_;
  const std::uint32_t family_;
  const std::function<void(std::uint32_t ms)> delay_ms_;
  std::optional<filtering::SessionId> session_;
  mutable std::mutex lock_;
  std::array<std::uint32_t, 2 * G2U_ROLES> callouts_{};
  std::array<std::uint64_t, 2> datagram_ids_{};
  std::array<bool, 2> datagram_ready_{};
  std::vector<filtering::Guid> registered_;
  ScopeNotify scope_notify_;
  filtering::CalloutClassify classify_;
  filtering::FlowDelete flow_delete_;
};

}  // namespace quorvan::driver
