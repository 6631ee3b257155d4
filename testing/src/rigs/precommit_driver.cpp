/*
 * Plays the driver's side of the exchanges before a commit, as a script of answer steps. Each
 * method pairs a control code with a lambda that builds its reply only when the request arrives,
 * from the members as they stand then. The lambdas hold a pointer to this object, so it must
 * outlive the steps and stay at the same address. They share now_ms, the driver's clock, and
 * answered, the running count of replies.
 */
#include "testing/rigs/precommit_driver.hpp"

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"

namespace quorvan::testing {

namespace fn = driver::function;

PrecommitDriver::PrecommitDriver(const driver::Id16& driver, const driver::Id16& service,
                                 const driver::Id16& boot)
    : driver_id(driver), service_id(service), boot_identity(boot) {}

// The reply echoes the request's id and challenge so that the caller can match them; for a request
// that does not decode, both keep their initial values and a reply is still sent.
AnswerStep PrecommitDriver::boot_clock() {
  return {driver::native_code(fn::kBindingEpoch), [this](std::span<const std::uint8_t> input) {
            auto request = driver::decode_challenge(driver::ChallengeKind::binding_epoch, input);
            driver::Ebr1 reply{};
            if (request) {
              reply.request_id = request->request_id;
              reply.challenge = request->challenge;
            }
            reply.boot_id = boot_id;
            reply.driver = driver_id;
            reply.service = service_id;
            // Raised before use, so each timed reply carries a later time than the one before:
            // from 100, the next two say 101 and 102.
            reply.now_ms = ++now_ms;
            // The hook gets the count as it stood before this reply and may alter the reply, since
            // encoding comes after it.
            spoil_clock(answered++, reply);
            return FakeReply{0, driver::encode(reply), {}};
          }};
}

AnswerStep PrecommitDriver::boot() {
  return {driver::native_code(fn::kBootQuery), [this](std::span<const std::uint8_t> input) {
            auto request = driver::decode_challenge(driver::ChallengeKind::boot, input);
            driver::Ekb1 reply{};
            if (request) {
              reply.request_id = request->request_id;
              reply.challenge = request->challenge;
            }
            reply.boot_identity = boot_identity;
            reply.driver = driver_id;
            reply.service = service_id;
            reply.sequence = sequence;
            reply.now_ms = ++now_ms;
            spoil_boot(answered++, reply);
            return FakeReply{0, driver::encode(reply), {}};
          }};
}

// Ignores the request's content and leaves now_ms alone, but still counts as an answer, so it
// shifts the index that later hooks see.
AnswerStep PrecommitDriver::status() {
  return {driver::native_code(fn::kCapability), [this](std::span<const std::uint8_t>) {
            driver::CapabilityRecord record;
            record.capabilities = 0xFE001 | driver::kCapabilityRetiredSupport;
            record.driver = driver_id;
            record.max_executables = 64;
            record.max_sessions = 16;
            record.max_endpoints = 1024;
            record.retired = 3;           // not carried into the record
            record.reserved_a[0] = 0xAB;  // kept as received
            ++answered;
            return FakeReply{0, driver::encode(record), {}};
          }};
}

AnswerStep PrecommitDriver::proof() {
  return {driver::native_code(fn::kBindingProof), [this](std::span<const std::uint8_t> input) {
            auto request = driver::decode_challenge(driver::ChallengeKind::binding_proof, input);
            driver::Pbr1 reply{};
            if (request) {
              reply.request_id = request->request_id;
              reply.challenge = request->challenge;
            }
            reply.ready = 0xFFFF;
            reply.driver = driver_id;
            reply.service = service_id;
            reply.family = 0;
            reply.busy = 1;
            reply.capacity = 64;
            reply.now_ms = ++now_ms;
            // This hook receives no index; the count rises after it returns.
            spoil_proof(reply);
            ++answered;
            return FakeReply{0, driver::encode(reply), {}};
          }};
}

// The proof is bracketed by two boot queries and two clock readings. If answered is 0 at the
// start, spoil_clock sees 0 and 5 and spoil_boot sees 1 and 4, which lets a hook spoil just the
// first or the second reading. One pass moves now_ms on by five, as status does not touch it.
std::vector<FakeStep> PrecommitDriver::pass() {
  return {boot_clock(), boot(), status(), proof(), boot(), boot_clock()};
}

AnswerStep PrecommitDriver::installation_policy() {
  return {driver::native_code(fn::kAdmission), [this](std::span<const std::uint8_t> input) {
            // The id is the little-endian 64-bit value at bytes 8 to 15; an input shorter than 16
            // bytes is acknowledged with id 0.
            const std::uint64_t request_id =
                input.size() >= 16 ? base::load_le<std::uint64_t>(input.data() + 8) : 0;
            driver::Eak1 ack{request_id, 0, 15, 0, 0, 0, 0, driver_id, service_id};
            ++answered;
            return FakeReply{0, driver::encode(ack), {}};
          }};
}

}  // namespace quorvan::testing
