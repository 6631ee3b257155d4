#pragma once

// A scripted stand-in for the driver's device: it serves "\\.\<name>" under the machine root and
// answers opens and device-control requests in the order a script gives, until the real driver
// host takes its place. The device is exclusive: an open while another is held is refused with
// ERROR_SHARING_VIOLATION without taking a step.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvan::testing {

struct FakeReply {
  std::uint32_t status = 0;  // NTSTATUS
  std::vector<std::uint8_t> output;
  std::optional<std::uint32_t> reported_bytes;  // when the byte count should differ
};

// The next open is answered with `refusal` (a Win32 error), or accepted when it is 0.
struct OpenStep {
  std::uint32_t refusal = 0;
};
// The next request must carry `code` (0: any) and is answered by `answer`.
struct AnswerStep {
  std::uint32_t code = 0;
  std::function<FakeReply(std::span<const std::uint8_t> input)> answer;
};
// The next request (of `code`, 0: any) is kept unanswered; a cancellation completes it with
// STATUS_CANCELLED when `honour_cancel`, otherwise it is never given back.
struct HoldStep {
  std::uint32_t code = 0;
  bool honour_cancel = true;
};
using FakeStep = std::variant<OpenStep, AnswerStep, HoldStep>;

// A request answered with a fixed status and no output.
AnswerStep status_answer(std::uint32_t code, std::uint32_t status);

// The first steps of the route host's start as a driver that is not ready yet answers them: the
// first open is refused as busy (sharing violation, 32), the next is accepted and its first
// request (of `first_code`) fails with STATUS_DEVICE_NOT_READY (not ready, 21); a start that
// retries on both reaches the steps that follow.
std::vector<FakeStep> start_retry_steps(std::uint32_t first_code);

// A driver that is ready: the service binding (ESB1) is acknowledged with `driver` and `service`,
// and the handshake (EPH1) answered with an EPN1 echoing its nonce. A request of the wrong shape
// is refused with STATUS_ACCESS_DENIED, as the driver does.
std::vector<FakeStep> handshake_steps(const std::array<std::uint8_t, 16>& driver,
                                      const std::array<std::uint8_t, 16>& service);

class FakeDevice {
 public:
  // Requests of a code in `held_codes` are kept unanswered outside the script (a cancellation
  // completes them with STATUS_CANCELLED) and their inputs are not recorded: a reader that waits
  // beside the scripted requests, in whatever order it issues its reads.
  static base::Result<std::unique_ptr<FakeDevice>> start(
      std::string name, std::vector<FakeStep> script, std::vector<std::uint32_t> held_codes = {});
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Script steps taken so far, and what did not follow the script (empty when all did).
  std::size_t steps_taken() const;
  std::vector<std::string> deviations() const;
  // The inputs of the requests seen so far, in order.
  std::vector<std::vector<std::uint8_t>> inputs() const;
  // Waits until at least `count` inputs have been seen or `within` has passed; the inputs then.
  std::vector<std::vector<std::uint8_t>> await_inputs(std::size_t count,
                                                      std::chrono::milliseconds within) const;

  struct State;

 private:
  explicit FakeDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::testing
