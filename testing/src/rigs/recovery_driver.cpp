/*
 * Scripts a driver that accepts an open and then answers recovery requests from one shared state.
 * Every answer step holds the same shared_ptr, so the state lives as long as the steps do, and a
 * test can read the recorded requests or change the values between calls. Requests that carry a
 * fence can first be put off with a retry status.
 */
#include "testing/rigs/recovery_driver.hpp"

#include "platform/model/device_channel.hpp"

namespace quorvan::testing {

// The result has count + 1 steps; a count of 0 leaves just the open.
std::vector<FakeStep> recovery_driver_steps(std::shared_ptr<RecoveryDriverState> state,
                                            std::size_t count) {
  std::vector<FakeStep> steps{OpenStep{0}};
  for (std::size_t i = 0; i < count; ++i) {
    steps.push_back(AnswerStep{kRecoveryCode, [state](std::span<const std::uint8_t> input) {
                                 auto request = driver::decode_recovery(input);
                                 if (!request) {
                                   return FakeReply{platform::ntstatus::kInvalidParameter, {}, {}};
                                 }
                                 // Recorded before the retry check, so a fence request put off
                                 // twice and then answered appears three times; one that does not
                                 // decode is never recorded.
                                 state->requests.push_back(*request);
                                 // Only fence requests use up retries: with retries at 2, the
                                 // first two get the retry status and the third a full reply,
                                 // while other requests are answered at once.
                                 if (request->fence && state->retries > 0) {
                                   --state->retries;
                                   return FakeReply{platform::ntstatus::kRetry, {}, {}};
                                 }
                                 driver::Efr2 reply;
                                 reply.request_id = request->request_id;
                                 reply.nonce = request->nonce;
                                 reply.kind = request->fence ? 2 : 0;
                                 reply.detail = request->fence ? 15 : 0;
                                 reply.driver_instance = state->driver_instance;
                                 reply.recovery_session = state->recovery_session;
                                 reply.boot_id = state->boot_id;
                                 reply.floor = state->floor;
                                 if (request->fence) {
                                   reply.installation = request->installation;
                                   reply.binding_identity = request->binding_identity;
                                   reply.binding_digest = request->binding_digest;
                                   reply.ceiling = request->ceiling;
                                 }
                                 // The clock moves for full replies only, not for refused or
                                 // retried requests.
                                 reply.now_ms = ++state->now_ms;
                                 reply.recovery_flag = 1;
                                 reply.boot_identity = state->witness();
                                 return FakeReply{0, driver::encode(reply), {}};
                               }});
  }
  return steps;
}

}  // namespace quorvan::testing
