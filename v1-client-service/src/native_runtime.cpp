#include "v1_client_service/native_runtime.hpp"

#include <random>
#include <string>

#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "platform/executable_identity.hpp"
#include "platform/machine_root.hpp"
#include "v1_gen2_control/native_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

namespace gc = v1_gen2_control;
using namespace std::chrono_literals;

namespace {

NativeStartFailure failure(BootstrapOperation operation, const gc::IoError& io, const char* what) {
  ServiceError error = ServiceError::of(IoError::from(io));
  return {operation, io.windows_error, error.context(what)};
}

}  // namespace

base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure> start_native_runtime() {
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

  auto request = gc::build_native_request(*device, binding);
  if (!request.ok()) {
    return base::fail(failure(Op::ObserverEnrollment, request.error(), "driver service binding"));
  }
  const auto request_id = driver::decode_esb1(request.value())->request_id;
  auto reply = gc::native_dispatch(*device->dispatcher(), driver::native_code(fn::kServiceBinding),
                                   request.value(), driver::kEak1Bytes, 0, 10s);
  if (!reply.ok()) {
    return base::fail(failure(Op::ObserverEnrollment, reply.error().to_io_error(),
                              "driver service binding"));
  }
  auto ack = gc::check_native_reply<driver::Eak1>(reply.value(), request_id);
  if (!ack.ok()) {
    return base::fail(failure(Op::ObserverEnrollment, ack.error(), "driver service binding"));
  }

  driver::Eph1 hello;
  std::random_device random;
  for (auto& b : hello.nonce) b = static_cast<std::uint8_t>(random());
  auto answer = gc::native_dispatch(*device->dispatcher(), driver::native_code(fn::kHandshake),
                                    driver::encode(hello), driver::kEpn1Bytes, 0, 10s);
  if (!answer.ok()) {
    return base::fail(
        failure(Op::EpochNegotiation, answer.error().to_io_error(), "driver handshake"));
  }
  auto negotiated = gc::check_epn1_reply(answer.value(), hello.nonce);
  if (!negotiated.ok()) {
    return base::fail(failure(Op::EpochNegotiation, negotiated.error(), "driver handshake"));
  }
  if (negotiated->driver != ack->driver || negotiated->service != ack->service) {
    return base::fail(
        failure(Op::EpochNegotiation, gc::native_redemption_error(), "driver handshake"));
  }
  bool unset = true;
  for (auto b : ack->service) unset = unset && b == 0;
  if (unset) {
    return base::fail(
        failure(Op::EpochNegotiation, gc::native_redemption_error(), "driver handshake"));
  }
  device->registration = gc::NativeRegistration{ack->driver, ack->service, 0};
  auto runtime = std::make_shared<NativeRuntime>();
  runtime->device = std::move(device);
  runtime->service_epoch = ack->service;
  return runtime;
}

bool native_start_retriable(const NativeStartFailure& failure) {
  if (failure.operation != BootstrapOperation::DeviceOpen &&
      failure.operation != BootstrapOperation::ObserverEnrollment) {
    return false;
  }
  return failure.windows_error == 32u || failure.windows_error == 21u;
}

}  // namespace quorvan::v1_client_service
