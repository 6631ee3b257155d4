#pragma once

// Serving: each queued request, run on the system work queue, comes to an answer here. The
// service binding is served for any caller (it makes the owner); every other request only for
// the live owner, the queries through the coordinator's queries and the requests on a scope
// through publication, retirement and the admission coordinator. The answer becomes the
// request's completion status and, for a success of an acknowledged kind, its
// acknowledgement. Serving holds no state of its own and never waits.

#include <cstdint>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorService {
 public:
  explicit CoordinatorService(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Serves a request: the service binding (enrolment) alone, any other only for the owner.
  WorkAnswer gc_serve(Work& w);
  // The request's completion status; a success of an acknowledged kind writes its reply.
  std::uint32_t gc_work_status(const Work& w, WorkAnswer& answer);

 private:
  WorkAnswer gc_serve_binding(Work& w);
  // The requests on a scope, each answered with an acknowledgement of its kind.
  void gc_serve_scope(Work& w, WorkAnswer& answer);
  // The admission request: the read-only replies (`replied`, the reply written) or the
  // admission coordinator's answer to its control.
  std::uint32_t gc_admission(const Work& work, Bytes& reply, bool& replied,
                             std::uint64_t& selection, std::uint64_t& authorization,
                             std::uint32_t& remaining);

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
