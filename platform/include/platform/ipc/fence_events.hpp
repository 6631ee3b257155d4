#pragma once

// A fenced executable's file events heard on the I/O runtime, as the fence's change notification
// on the file and its folder: each event compares the file with the fence again, which tells the
// fence's authority when the file was changed, replaced or removed. Include only where a task of
// the runtime keeps a fence; the executor must be a strand or a single thread.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/result.hpp"
#include "platform/processes/executable_identity.hpp"

namespace quorvan::platform {

// Hearing ends at the fence's first break, at `close`, or when the last holder lets go.
class FenceEvents {
 public:
  virtual ~FenceEvents() = default;
  virtual void close() = 0;
};

// The fence is compared once at the start too, so a change made before the watch is not missed.
base::Result<std::shared_ptr<FenceEvents>, FileFailure> watch_fence_events(
    boost::asio::any_io_executor executor, std::shared_ptr<const FencedExecutable> fenced);

}  // namespace quorvan::platform
