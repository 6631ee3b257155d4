#pragma once

// The UDP module as the route coordinator drives it: one module per enrolment, with its own
// filtering namespace and a table of 64 scope slots. The coordinator publishes each routing
// scope to it, checks it at every grant refresh, fences it when the scope closes or publication
// fails, and retires it until the scope's datagram filters are gone and nothing of the scope is
// held. The per-flow capture and injection machinery is not part of this module yet: a scope's
// auth and release filters are installed and verified, but their callouts let every datagram
// go on to the next filter.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "driver/native_records.hpp"
#include "platform/kernel_model.hpp"
#include "udp_filters.hpp"

namespace quorvan::driver {

class RouteStore;

inline constexpr std::size_t kUdpScopes = 64;

// G2U_DRAIN_STATE.
struct UdpDrainState {
  std::uint64_t endpoint = 0;
  std::uint32_t endpoints = 0;
  std::uint32_t flows = 0;
  std::uint32_t io = 0;
};

struct UdpModuleSetup {
  filtering::FilterEngine* engine = nullptr;
  RouteStore* store = nullptr;
  // G2SBCheckOwner on the enrolment's owner lease.
  std::function<bool()> owner_holds;
  std::function<std::uint64_t()> now_ms;
  std::uint64_t owner_process = 0;
  std::uint64_t owner_file = 0;
  Id16 driver{};
  Id16 service{};
  std::uint32_t family = 0;  // 0 both, 4 or 6
};

class UdpModule {
 public:
  // G2UCreate: none for a family other than 0, 4 or 6, a missing argument, while another module
  // is active, or when its namespace cannot be registered.
  static std::unique_ptr<UdpModule> create(const UdpModuleSetup& setup);
  // G2UDestroy.
  ~UdpModule();
  UdpModule(const UdpModule&) = delete;
  UdpModule& operator=(const UdpModule&) = delete;

  // G2UPublish: G2_OK, G2_NOT_VERIFIED, G2_LIMIT or G2_CONFLICT.
  std::uint32_t publish(std::uint64_t scope);
  // G2UStatus: G2_OK or G2_NOT_VERIFIED.
  std::uint32_t status(std::uint64_t scope);
  // G2UFence: scope 0 fences everything.
  void fence(std::uint64_t scope);
  // G2URetire: G2_OK, G2B_DRAIN_PENDING or G2_NOT_VERIFIED.
  std::uint32_t retire(std::uint64_t scope);
  // G2UDrainState: all zero for an unknown scope.
  UdpDrainState drain_state(std::uint64_t scope) const;
  // G2UManagementLost.
  void management_lost() { management_dead_.store(true); }

  const UdpNamespace& names() const { return names_; }
  // The scope's filter ids: auth and release of the scope family, then of IPv6 on a module of
  // both families for an IPv4 scope (0 where none was added).
  std::array<std::uint64_t, 4> scope_filters(std::uint64_t scope) const;
  bool fenced(std::uint64_t scope) const;

 private:
  explicit UdpModule(const UdpModuleSetup& setup);

  struct Scope {
    bool used = false;
    bool published = false;
    bool fenced = false;
    bool filters_removed = false;
    bool retired = false;
    std::uint32_t publishing = 0;
    std::uint64_t id = 0;
    std::uint32_t family = 0;
    std::array<std::uint64_t, 4> filter{};
    Bytes app;  // the policy copy's application id blob and user descriptor
    Bytes sd;
    std::uint64_t policy = 0;
  };

  std::uint32_t scope_family(const Scope& s) const { return s.family != 0 ? s.family : family_; }
  Scope* find(std::uint64_t scope);
  const Scope* find(std::uint64_t scope) const;
  // gu_inventory for roles 2, 1 and 3 of a scope.
  bool inventory(std::uint64_t scope) const;
  bool scope_notify(filtering::NotifyType type, const filtering::Filter& filter);
  std::uint32_t publish_slot(std::uint64_t scope);

  UdpModuleSetup setup_;
  filtering::FilterEngine& engine_;
  const std::uint32_t family_;
  UdpNamespace names_;
  platform::kernel::PushLock writer_;
  mutable std::mutex lock_;
  std::array<Scope, kUdpScopes> scopes_{};
  std::atomic<bool> fenced_{false};
  std::atomic<bool> management_dead_{false};
  bool active_ = false;
};

}  // namespace quorvan::driver
