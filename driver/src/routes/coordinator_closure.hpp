#pragma once

// Endpoint closure: what counts as proven closed, and the journal sweep. A TCP endpoint a
// scope touched is closed once its journal record says so, once every flow slot it held was
// deleted, or once management no longer finds an endpoint seen alive (or, past the drain's
// deadline, any endpoint); a scope's endpoints are its receipts' words, the connections its
// listeners accepted and its listeners. Once the tables run low on room, the sweep closes
// idle records management no longer finds, frees closed receipts and inactive bindings whose
// endpoints are all closed, and frees the journal records nothing names any more. The
// closure holds no state of its own (the journal is the classify's, the bindings the
// store's); nothing here waits.

#include <cstdint>

namespace quorvan::driver {

class RouteCoordinator;

class EndpointClosure {
 public:
  // A closure check's flags: a liveness pass (which counts the open endpoints and notes those
  // found alive), and past the drain's deadline.
  static constexpr std::uint32_t kLivenessPass = 1;
  static constexpr std::uint32_t kPastDeadline = 2;
  // The kind of an open endpoint that is one of the scope's listeners.
  static constexpr std::uint32_t kKindListener = 5;
  // The first endpoint a check found open, and how many were.
  struct OpenEndpoint {
    std::uint64_t endpoint = 0;
    std::uint32_t kind = 0;  // 0-3 receipt words, 4 accepted binding, 5 listener
    std::uint32_t open = 0;  // counted by a liveness pass
  };

  explicit EndpointClosure(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Whether every endpoint the scope touched is proven closed; the first open one in `out`.
  bool gc_endpoints_closed(std::uint64_t scope, std::uint32_t flags, OpenEndpoint& out);
  // Nothing of the scope is left: no store row, filter, flow slot, stream lease or listener.
  bool gc_scope_unused(std::uint64_t scope);
  // Management no longer finds the endpoint (with a session open).
  bool gc_endpoint_gone(std::uint64_t endpoint) const;
  // The journal sweep, once room runs low.
  void gc_sweep();
  // An endpoint proven closed: its unassociated reservations go, the store fences and closes
  // it, and the listener slots forget it.
  void gc_flow_forget(std::uint64_t endpoint);

 private:
  // Whether the endpoint is proven closed (flags as above).
  bool gc_endpoint_closed(std::uint64_t endpoint, bool check_flows, std::uint32_t flags);
  // Frees the closed journal records nothing names any more.
  void gc_journal_refund();
  // A flow slot, stream lease or listener names the endpoint; the table lock is held.
  bool gc_journal_used(std::uint64_t endpoint) const;

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
