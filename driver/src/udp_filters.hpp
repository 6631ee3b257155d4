#pragma once

// The UDP module's filtering objects: its provider, sublayer and callout keys, the layer of each
// role, the exact descriptor of each filter, and the comparisons that verify a filter read back
// from the engine. The objects live in the module's own dynamic session.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/native_records.hpp"
#include "platform/filter_engine.hpp"

namespace quorvan::driver {

namespace filtering = platform::filtering;

inline constexpr std::uint32_t G2U_NAMESPACE_SCHEMA = 3;
inline constexpr std::uint32_t G2U_ROLE_AUTH = 1;
inline constexpr std::uint32_t G2U_ROLE_DATAGRAM = 2;
inline constexpr std::uint32_t G2U_ROLE_RELEASE = 3;
inline constexpr std::uint32_t G2U_ROLES = 3;
inline constexpr std::uint32_t G2U_CALLOUT_DATA1 = 0xa7e3c003;
inline constexpr std::uint32_t G2U_FILTER_DATA1 = 0xa7e3f003;

inline constexpr filtering::Guid G2U_PROVIDER{
    0xa7e3a001, 0xbfc9, 0x5003, {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03}};
inline constexpr filtering::Guid G2U_SUBLAYER{
    0xa7e3a002, 0xbfc9, 0x5003, {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03}};
inline constexpr filtering::Guid G2U_SESSION{
    0xa7e3a003, 0xbfc9, 0x5003, {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03}};

inline constexpr std::uint16_t kUdpSublayerWeight = 0x7002;
inline constexpr std::uint64_t kUdpFilterWeight = 0x10000;
inline constexpr const char* kUdpProviderName = "Quorvan Gen2 native UDP";
inline constexpr const char* kUdpSublayerName = "Quorvan Gen2 native UDP capture";
inline constexpr const char* kUdpCalloutName = "Quorvan Gen2 native UDP callout";
inline constexpr const char* kUdpFilterName = "Quorvan Gen2 scoped UDP";

enum class UdpKeyKind : std::uint8_t { callout, filter };

// The key of a role's callout, or of a scope's filter (scope 0 for the datagram observer).
filtering::Guid gu_key(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                       UdpKeyKind kind);
std::optional<filtering::Layer> gu_layer(std::uint32_t role, std::uint32_t family);
// role - 1, plus 3 for IPv6 on a module serving both families.
std::size_t gu_callout_index(std::uint32_t module_family, std::uint32_t role,
                             std::uint32_t family);

// The filter as the module adds it; the application id blob and the user's descriptor come from
// the scope's policy (the datagram observer carries no conditions).
filtering::Filter gu_descriptor(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                                ByteView app_id, ByteView security_descriptor);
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
