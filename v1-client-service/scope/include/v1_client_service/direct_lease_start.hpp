#pragma once

// The running service's start of a Direct lease task: once a Direct command stopped an
// application's relayed family, the driver's Direct lease is asked for through the admission the
// family was published under, for a Direct scope that carries the family's account link,
// configuration, selection and the executable fenced again for Direct. The tasks belong to the
// start, which the service holds for its whole run.

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_direct.hpp"
#include "v1_client_service/scope_direct_lease.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service {

// The scope the Direct lease is held for: the first member's account link and revision signal,
// configuration deadline, application, admission, selection and its authority flag, with the
// executable fenced for Direct as its game file fence.
std::shared_ptr<Gen2Scope> direct_lease_scope(const DirectLeaseStart& start);

// Makes the lease of one start; the driver's Direct lease by default.
using DirectLeaseMaker =
    std::function<base::Result<std::shared_ptr<DirectNativeLease>>(const DirectLeaseStart& start)>;

// The driver's Direct lease under the first member's admission at `device`'s driver: "Direct
// lease needs the driver" while no driver device is open, "Direct scope admission absent" when
// the member was published without one.
DirectLeaseMaker driver_direct_lease_maker(
    std::function<std::shared_ptr<v1_gen2_control::NativeDevice>()> device);

// Each start runs `direct_lease_task` on a strand of the start's executor, its report the
// start's, its scope asking `host` of its account session. With a controller each task is one
// of the controller's tasks, so the controller's shutdown waits for it within its budget: a
// lease then ends by its own road (the account's retirement releases it at the driver) rather
// than being cut off at a wait. Refusals, nothing started: "Direct lease start incomplete" (no
// executor, blocking pool, first member or host) and the maker's.
std::function<base::Status(DirectLeaseStart)> service_direct_lease_start(
    DirectLeaseMaker make_lease, std::shared_ptr<HostPort> host, bool log_pending_ends,
    std::shared_ptr<Gen2Controller> controller = {});

}  // namespace quorvan::v1_client_service
