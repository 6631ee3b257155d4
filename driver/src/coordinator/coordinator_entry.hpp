#pragma once

// The entry: a request of the route owner as it arrives, in the caller's thread. The UDP
// module's functions go to the module, for the enrolled owner only; any other has its buffer
// sizes checked against the native bounds and its record decoded (its scope, request id and
// asked grant; a redemption's or lease's scope is that of the live receipt it names) before
// the work queue takes it. A refusal is answered at once. The entry holds no state of its own
// and never waits.

#include <cstdint>
#include <optional>

#include "coordinator_requests.hpp"
#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

class RouteCoordinator;

class CoordinatorEntry {
 public:
  explicit CoordinatorEntry(RouteCoordinator& coordinator) : c_(coordinator) {}

  // Takes one request of the route owner: the UDP module's are answered at once, the rest
  // checked and queued (STATUS_PENDING) or refused.
  Answer device_control(platform::kernel::Request& request, platform::kernel::ProcessId owner,
                        platform::kernel::FileId owner_file);

 private:
  // The request's buffer sizes against the native bounds: the refusal, or none when they hold.
  std::optional<Answer> gc_check_buffers(platform::kernel::Request& request, std::uint32_t function,
                                         platform::kernel::ProcessId owner,
                                         platform::kernel::FileId owner_file) const;
  // Decodes a worker function's record: its scope, request id and asked grant, or none.
  std::optional<ParsedRequest> gc_request(std::uint32_t function, ByteView record) const;
  // The scope of the live receipt a redemption or a lease record names (0: none).
  std::uint64_t gc_receipt_scope(const Erq1& redeem) const;
  std::uint64_t gc_receipt_scope(const LeaseRecord& lease) const;
  // Whether the scope is published and admitted for this coordinator's identities.
  bool gc_scope_readable(std::uint64_t scope) const;

  RouteCoordinator& c_;
};

}  // namespace quorvan::driver
