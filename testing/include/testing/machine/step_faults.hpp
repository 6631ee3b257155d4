#pragma once

// Fault at step n for asynchronous chains: wraps a backend transport so that the nth connect,
// handshake, write, read or deadline wait fails with a chosen error instead of running; on the
// pipe server, the nth accepted client, read or write fails the same way. The counts of steps
// taken tell a test when its n went past the end of the chain.

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "backend_client/backend_client.hpp"

namespace quorvan::testing {

enum class StepKind : std::uint8_t { connect, handshake, write, read, timer, accept };
inline constexpr std::size_t kStepKinds = 6;

struct StepFault {
  StepKind kind = StepKind::read;
  std::size_t nth = 1;  // counted from 1 among steps of this kind
  boost::system::error_code error;
};

// What the wrapped chain did: steps started per kind, and whether the fault was met.
struct StepLog {
  std::array<std::size_t, kStepKinds> started{};
  bool fault_met = false;
  std::size_t count(StepKind kind) const { return started[static_cast<std::size_t>(kind)]; }
};

// Wraps each transport the client makes; every wrapped transport shares `log`.
backend_client::TransportWrap fail_step(StepFault fault, std::shared_ptr<StepLog> log);

// Arms the pipe server's fault point for one scope: the nth accept, read or write (the other
// kinds are not pipe steps) fails with the Win32 error `code`.
class ArmedPipeFault {
 public:
  ArmedPipeFault(StepKind kind, std::size_t nth, std::uint32_t code);
  ~ArmedPipeFault();
  ArmedPipeFault(const ArmedPipeFault&) = delete;
  ArmedPipeFault& operator=(const ArmedPipeFault&) = delete;
  // The pipe steps taken so far, and whether the fault was met.
  StepLog log() const;
};

}  // namespace quorvan::testing
