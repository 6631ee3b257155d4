/*
 * Connects the service to its driver and proves that both agree on who they are.
 * start_native_runtime finds the program's identity, opens the device, enrolls the service and
 * then makes a handshake whose identities must equal those of the enrollment; after that the
 * device gets its registration. check_public_native_contract builds on it and also asks for the
 * readiness proof. Failures carry the operation they happened in, which native_start_retriable
 * uses to tell whether another start is worthwhile.
 */
#include "v1_client_service/native_runtime.hpp"

#include <algorithm>
#include <string>

#include "base/try.hpp"
#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_gen2_control/native_queries.hpp"
#include "v1_gen2_control/native_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

namespace gc = v1_gen2_control;
using namespace std::chrono_literals;

namespace {

NativeStartFailure failure(BootstrapOperation operation, const gc::IoError& io, const char* what) {
  ServiceError error = ServiceError::of(io);
  return {operation, io.windows_error, error.context(what)};
}

// One observer enrollment: the service binding, acknowledged for this very request with no
// scope, sequence, object or granted time and two distinct identities, which become the
// binding every later reply names.
base::Result<driver::Eak1, gc::IoError> enroll_once(gc::NativeDevice& device,
                                                    const driver::Esb1& binding) {
  namespace fn = driver::function;
  // Every attempt builds a request of its own, and its id is decoded back out of the encoded bytes
  // because the acknowledgement is checked against that id.
  auto request = gc::build_service_binding(device, binding);
  QUORVAN_TRY(request);
  gc::NativeExpectation expected;
  expected.request_id = driver::decode_esb1(request.value())->request_id;
  expected.operation = gc::native_operation::kServiceBinding;
  auto reply = gc::dispatch_fresh(device, fn::kServiceBinding, request.value(), driver::kEak1Bytes,
                                  10s, gc::system_native_clock());
  if (!reply.ok()) return base::fail(std::move(reply).error());
  return gc::check_native_acknowledgement(reply.value(), expected);
}

bool not_ready(const gc::IoError& error) {
  return error.windows_error == 21u;
}

// The enrollment, asked again while the driver is not ready if the caller wants it: a fast
// phase every 10 ms, then a slow one of doubling waits, both ended early by a stop.
base::Result<driver::Eak1, NativeStartFailure> enroll_observer(gc::NativeDevice& device,
                                                               const driver::Esb1& binding,
                                                               const ObserverEnrollment& how) {
  using Clock = base::Clock;
  const auto started = Clock::now();
  const auto overall = started + 120s;
  std::optional<base::StopFlag::Receiver> stop;
  // Without a flag, stop stays empty; both loops test it first, so a single attempt is made and
  // wait is never called.
  if (how.retry_until_stopped != nullptr) stop = *how.retry_until_stopped;
  // Whether the wait ran its course: the stop ends it early.
  auto wait = [&](Clock::duration pause) {
    // The pause is cut at the overall limit: 2 s asked for at 119 s lasts 1 s.
    stop->wait_changed_until(std::min(Clock::now() + pause, overall));
    return !base::stop_seen(*stop);
  };
  auto attempt = enroll_once(device, binding);
  // Ends at 500 retries or 5 s, whichever comes first. A failure other than not ready leaves both
  // loops and is returned at once.
  for (int retry = 0; stop && !attempt.ok() && not_ready(attempt.error()) && retry < 500 &&
                      Clock::now() < started + 5s;
       ++retry) {
    if (!wait(10ms)) break;
    attempt = enroll_once(device, binding);
  }
  auto pause = Clock::duration(100ms);
  // Waits 100, 200, 400, 800 and 1600 ms, then 2 s each time. Eighty such waits would come to
  // about 153 s, so the 120 s limit ends this phase first.
  for (int retry = 0;
       stop && !attempt.ok() && not_ready(attempt.error()) && retry < 80 && Clock::now() < overall;
       ++retry) {
    if (!wait(pause)) break;
    attempt = enroll_once(device, binding);
    pause = std::min<Clock::duration>(pause * 2, 2s);
  }
  if (!attempt.ok()) {
    return base::fail(
        failure(BootstrapOperation::ObserverEnrollment, attempt.error(), "driver service binding"));
  }
  return std::move(attempt).value();
}

}  // namespace

base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure> start_native_runtime(
    ObserverEnrollment enrollment) {
  namespace fn = driver::function;
  using Op = BootstrapOperation;
  auto program = platform::current_program_path();
  if (!program) {
    return base::fail(NativeStartFailure{
        Op::CurrentExecutable, std::nullopt,
        ServiceError::message(program.error().message).context("service executable path")});
  }
  // The driver names the service's own connections by this identifier.
  auto application = platform::wfp_app_id_from_executable(*program);
  // An NT status is not a Windows error code, so windows_error stays empty for it instead of
  // holding a number from the other set.
  if (!application) {
    return base::fail(NativeStartFailure{
        Op::ApplicationId,
        application.error().nt_status ? std::nullopt
                                      : std::optional<std::uint32_t>(application.error().code),
        ServiceError::message(application.error().message).context("service application id")});
  }
  driver::Esb1 binding;
  binding.app = std::move(application).value();
  binding.sd = gc::service_match_descriptor();
  // An empty descriptor ends the start before the device is opened.
  if (binding.sd.empty()) {
    return base::fail(NativeStartFailure{
        Op::ServiceDescriptor, std::nullopt,
        ServiceError::message("service security descriptor").context("service descriptor")});
  }

  auto opened = gc::open_gen2_device();
  if (!opened.ok()) {
    return base::fail(failure(Op::DeviceOpen, opened.error(), "driver device open"));
  }
  auto device = std::move(opened).value();

  // A mode other than 0, 4 or 6 ends here, before a binding is sent, and is reported as an
  // enrollment failure.
  if (enrollment.mode != 0 && enrollment.mode != 4 && enrollment.mode != 6) {
    return base::fail(
        failure(Op::ObserverEnrollment, gc::native_redemption_error(), "driver service binding"));
  }
  binding.family = enrollment.mode;
  auto ack = enroll_observer(*device, binding, enrollment);
  if (!ack.ok()) return base::fail(std::move(ack).error());

  driver::Eph1 hello;
  // The nonce ties the reply to this handshake: check_epn1_reply gets it together with the answer.
  auto nonce = gc::native_nonce();
  if (!nonce.ok()) return base::fail(failure(Op::EpochNegotiation, nonce.error(), "driver handshake"));
  hello.nonce = *nonce;
  auto answer = gc::dispatch_fresh(*device, fn::kHandshake, driver::encode(hello),
                                   driver::kEpn1Bytes, 10s, gc::system_native_clock());
  if (!answer.ok()) {
    return base::fail(failure(Op::EpochNegotiation, answer.error(), "driver handshake"));
  }
  auto negotiated = gc::check_epn1_reply(answer.value(), hello.nonce);
  if (!negotiated.ok()) {
    return base::fail(failure(Op::EpochNegotiation, negotiated.error(), "driver handshake"));
  }
  // The handshake must name the same driver and service as the enrollment; a difference means the
  // two replies do not belong to one binding.
  if (negotiated->driver != ack->driver || negotiated->service != ack->service) {
    return base::fail(
        failure(Op::EpochNegotiation, gc::native_redemption_error(), "driver handshake"));
  }
  // Two equal replies could still both hold a zero service identity, which would name nobody, so
  // it is refused separately.
  bool unset = true;
  for (auto b : ack->service) unset = unset && b == 0;
  if (unset) {
    return base::fail(
        failure(Op::EpochNegotiation, gc::native_redemption_error(), "driver handshake"));
  }
  // Set after the checks above, so a device whose handshake failed does not leave here with a
  // registration.
  device->registration = gc::NativeRegistration{ack->driver, ack->service, 0};
  auto runtime = std::make_shared<NativeRuntime>();
  runtime->device = std::move(device);
  runtime->service_epoch = ack->service;
  return runtime;
}

base::Result<PublicNativeContract, NativeStartFailure> check_public_native_contract(
    std::uint8_t mode, const base::StopFlag::Receiver& stop) {
  // stop is passed by pointer and copied into enroll_observer's own receiver, so it need only live
  // for this call.
  auto native = start_native_runtime({mode, &stop});
  if (!native.ok()) return base::fail(std::move(native).error());
  PublicNativeContract out;
  out.native = std::move(native).value();
  auto& device = *out.native->device;
  // The driver information only chooses options: without it both stay off.
  if (auto information = gc::query_native_status(device); information) {
    // Bits 16 and 19: 0x80000 sets release_tolerant alone, 0x90000 sets both.
    out.retiring_owner_detail = (information->capabilities >> 16) & 1;
    out.release_tolerant = (information->capabilities >> 19) & 1;
  }
  // A missing proof, unlike missing driver information, ends the check.
  auto contract = gc::query_native_readiness_proof(device);
  if (!contract) {
    return base::fail(
        failure(BootstrapOperation::PublicContract, contract.error(), "driver public contract"));
  }
  const driver::Pbr1& p = contract->proof;
  auto zero = [](const driver::Id16& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
  };
  // The marker, two distinct identities, a generation in 2..64 not below the floor, the reserved
  // word clear and a final value.
  const bool usable = p.ready == 0xFFFF && !zero(p.driver) && !zero(p.service) &&
                      p.driver != p.service && p.capacity >= 2 && p.capacity <= 64 &&
                      p.busy <= p.capacity && p.family == 0 && p.now_ms != 0;
  if (!usable) {
    return base::fail(
        NativeStartFailure{BootstrapOperation::PublicContract, std::nullopt,
                           ServiceError::message("required public native contract unavailable")});
  }
  return out;
}

// A retry makes sense for opening the device or enrolling, and there for codes 32 and 21; an empty
// windows_error equals neither, so it gives false.
bool native_start_retriable(const NativeStartFailure& failure) {
  if (failure.operation != BootstrapOperation::DeviceOpen &&
      failure.operation != BootstrapOperation::ObserverEnrollment) {
    return false;
  }
  return failure.windows_error == 32u || failure.windows_error == 21u;
}

}  // namespace quorvan::v1_client_service
