#include "v1_client_service/native_runtime.hpp"

#include <random>
#include <string>

#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "platform/machine_root.hpp"
#include "v1_gen2_control/native_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

namespace gc = v1_gen2_control;
using namespace std::chrono_literals;

namespace {

NativeStartFailure failure(std::uint32_t stage, const gc::IoError& io, const char* what) {
  ServiceError error = ServiceError::of(IoError::from(io));
  return {stage, io.windows_error, error.context(what)};
}

// The service executable's path as the driver names applications: UTF-16LE ending in a zero
// character.
driver::Bytes executable_application_id() {
  auto program = platform::current_program_path();
  std::string path = program ? program->string() : std::string();
  if (path.empty()) path = "QuorvanGen2RouteService";
  driver::Bytes out;
  for (unsigned char c : path) {
    out.push_back(c);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  if (out.size() > 4096) out.erase(out.begin(), out.end() - 4096);
  return out;
}

}  // namespace

base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure> start_native_runtime() {
  namespace fn = driver::function;
  auto opened = gc::open_gen2_device();
  if (!opened.ok()) {
    return base::fail(
        failure(native_start_stage::kDeviceOpen, opened.error(), "driver device open"));
  }
  auto device = std::move(opened).value();

  driver::Esb1 binding;
  binding.app = executable_application_id();
  binding.sd = gc::service_match_descriptor();
  auto request = gc::build_native_request(*device, binding);
  if (!request.ok()) {
    return base::fail(
        failure(native_start_stage::kFirstExchange, request.error(), "driver service binding"));
  }
  const auto request_id = driver::decode_esb1(request.value())->request_id;
  auto reply = gc::native_dispatch(*device->dispatcher(), driver::native_code(fn::kServiceBinding),
                                   request.value(), driver::kEak1Bytes, 0, 10s);
  if (!reply.ok()) {
    return base::fail(failure(native_start_stage::kFirstExchange, reply.error().to_io_error(),
                              "driver service binding"));
  }
  auto ack = gc::check_native_reply<driver::Eak1>(reply.value(), request_id);
  if (!ack.ok()) {
    return base::fail(
        failure(native_start_stage::kFirstExchange, ack.error(), "driver service binding"));
  }

  driver::Eph1 hello;
  std::random_device random;
  for (auto& b : hello.nonce) b = static_cast<std::uint8_t>(random());
  auto answer = gc::native_dispatch(*device->dispatcher(), driver::native_code(fn::kHandshake),
                                    driver::encode(hello), driver::kEpn1Bytes, 0, 10s);
  if (!answer.ok()) {
    return base::fail(
        failure(native_start_stage::kHandshake, answer.error().to_io_error(), "driver handshake"));
  }
  auto negotiated = gc::check_epn1_reply(answer.value(), hello.nonce);
  if (!negotiated.ok()) {
    return base::fail(
        failure(native_start_stage::kHandshake, negotiated.error(), "driver handshake"));
  }
  if (negotiated->driver != ack->driver || negotiated->service != ack->service) {
    return base::fail(
        failure(native_start_stage::kHandshake, gc::native_redemption_error(), "driver handshake"));
  }
  bool unset = true;
  for (auto b : ack->service) unset = unset && b == 0;
  if (unset) {
    return base::fail(
        failure(native_start_stage::kHandshake, gc::native_redemption_error(), "driver handshake"));
  }
  device->registration = gc::NativeRegistration{ack->driver, ack->service, 0};
  auto runtime = std::make_shared<NativeRuntime>();
  runtime->device = std::move(device);
  runtime->service_epoch = ack->service;
  return runtime;
}

bool native_start_retriable(const NativeStartFailure& failure) {
  if (failure.start_stage != native_start_stage::kDeviceOpen &&
      failure.start_stage != native_start_stage::kFirstExchange) {
    return false;
  }
  return failure.windows_error == 32u || failure.windows_error == 21u;
}

}  // namespace quorvan::v1_client_service
