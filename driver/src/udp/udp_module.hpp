#pragma once

// The UDP module as the route coordinator drives it: one module per enrolment, with its own
// filtering namespace and a table of 64 scope slots. The coordinator publishes each routing
// scope to it, checks it at every grant refresh, fences it when the scope closes or publication
// fails, and retires it until the scope's datagram filters are gone and nothing of the scope is
// held.
//
// A routed game's UDP socket is taken over when its connect is authorized: the socket and its
// flow are recorded and the flow gets a context at the datagram layer. Every outbound datagram
// of such a flow is absorbed into the scope's capture queue; the route service reads it (0x849),
// may bind the socket to one of the scope's route targets (0x850), and injects the reply
// (0x84A), which the datagram callout lets through to the game's socket only as the answer to
// the exact binding its read left behind. One worker thread carries out the service's requests
// and reaps what expired; it is joined when the module goes. Each concern is a part of its own
// (udp_parts.hpp) over the module's tables (udp_tables.hpp).

#include <array>
#include <cstdint>
#include <memory>
#include <thread>

#include "udp_parts.hpp"
#include "udp_tables.hpp"

namespace quorvan::driver {

// g2u_normalize: a dual-stack socket's IPv4-mapped tuple becomes IPv4; false when it mixes forms.
bool g2u_normalize(UdpTuple& tuple, std::uint32_t family);
// The UDP checksum (RFC 768; RFC 8200 for IPv6) of a datagram from `source` to `destination`,
// its 8-byte header (checksum field zero) and payload included; 0 is sent as 0xFFFF.
std::uint16_t gu_udp_checksum(std::uint32_t family, const Address& source,
                              const Address& destination, ByteView datagram);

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
  std::uint32_t publish(std::uint64_t scope) { return publication_.publish(scope); }
  // G2UStatus: G2_OK or G2_NOT_VERIFIED.
  std::uint32_t status(std::uint64_t scope) { return publication_.status(scope); }
  // G2UFence: scope 0 fences everything.
  void fence(std::uint64_t scope) { ending_.fence(scope); }
  // G2URetire: G2_OK, G2B_DRAIN_PENDING or G2_NOT_VERIFIED.
  std::uint32_t retire(std::uint64_t scope) { return ending_.retire(scope); }
  // G2UDrainState: all zero for an unknown scope.
  UdpDrainState drain_state(std::uint64_t scope) const { return ending_.drain_state(scope); }
  // G2UAdmission, the admission coordinator's answer for a UDP connect of `scope`:
  // G2U_ADMISSION_DECLINED while the module left that connect direct (a live decline record of
  // the scope, endpoint and tuple, or the scope's decline backoff), G2_OK when an associated,
  // open flow of the routed scope is exactly this connect and its socket is open, else
  // G2_NOT_VERIFIED.
  std::uint32_t admission(std::uint64_t scope, const filtering::ClassifyValues& values) {
    return connects_.admission(scope, values);
  }
  // G2UManagementLost.
  void management_lost() { t_.management_dead_.store(true); }
  // G2URequest (0x849 read, 0x84A inject, 0x850 select): STATUS_PENDING when the module took
  // the request (its worker completes it and releases the remove lock), else the refusal.
  std::uint32_t request(platform::kernel::Request& request, std::uint64_t process,
                        std::uint64_t file) {
    return intake_.request(request, process, file);
  }

  const UdpNamespace& names() const { return t_.names_; }
  // The scope's filter ids: auth and release of the scope family, then of IPv6 on a module of
  // both families for an IPv4 scope (0 where none was added).
  std::array<std::uint64_t, 4> scope_filters(std::uint64_t scope) const {
    return publication_.scope_filters(scope);
  }
  bool fenced(std::uint64_t scope) const { return publication_.fenced(scope); }

 private:
  explicit UdpModule(const UdpModuleSetup& setup);
  // The filter's role: the datagram layer's filter, or a scope's auth or release filter.
  filtering::CalloutDecision gu_classify(const filtering::ClassifyValues& values,
                                         const filtering::Filter& filter);

  // Declared in the order each part needs the ones before it.
  UdpTables t_;
  UdpScopeEnding ending_{t_};
  UdpScopePublication publication_{t_, ending_};
  UdpFlowTable flow_table_{t_};
  UdpConnects connects_{t_, flow_table_};
  UdpRequestFinish finish_{t_};
  UdpInjection injection_{t_, finish_};
  UdpCapture capture_{t_, injection_};
  UdpRequestIntake intake_{t_};
  UdpRequestWork work_{t_, injection_, finish_};
  UdpReaper reaper_{t_, work_};
  bool active_ = false;
  std::thread worker_;
};

}  // namespace quorvan::driver
