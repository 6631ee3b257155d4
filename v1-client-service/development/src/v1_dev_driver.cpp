#include "v1_client_service/v1_dev_driver.hpp"

#include <algorithm>
#include <iostream>

#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_security.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace dev = driver::dev;
namespace filtering = platform::filtering;
namespace win32 = platform::win32;

constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kFilenameExcedRange = 206;
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr const char* kOlderRouteService = "QuorvanRoute";

// One overlapped call: issued, then waited for.
std::uint32_t device_call(platform::DeviceHandle& device, std::uint32_t code,
                          std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                          std::uint32_t& bytes) {
  platform::OverlappedIo io;
  bytes = 0;
  const std::uint32_t issued = device.device_io_control(code, input, output, io);
  if (issued != win32::kIoPending) return issued;
  return device.get_overlapped_result(io, bytes, kInfinite);
}

std::uint32_t send_register(platform::DeviceHandle& device, std::uint32_t pid, std::uint16_t port) {
  std::uint8_t in[dev::kRegisterBytes] = {};
  base::store_le<std::uint32_t>(in, dev::kRegisterHeader);
  base::store_le<std::uint32_t>(in + 4, pid);
  base::store_le<std::uint16_t>(in + 8, port);
  std::uint32_t bytes = 0;
  return device_call(device, dev::kRegisterCode, in, {}, bytes);
}

// The older route service may not run beside this one, unless it is this very process.
std::uint32_t check_older_route_service() {
  namespace r = platform::service_rights;
  auto manager = platform::ServiceApi::open_sc_manager(r::kManagerConnect);
  if (!manager.ok()) return win32::kServiceAlreadyRunning;
  auto service =
      platform::ServiceApi::open_service(manager.value(), kOlderRouteService, r::kQueryStatus);
  if (!service.ok()) {
    return service.error().code == win32::kServiceDoesNotExist ? 0 : win32::kServiceAlreadyRunning;
  }
  auto status = platform::ServiceApi::query_status(service.value());
  if (!status.ok()) return win32::kServiceAlreadyRunning;
  if (status.value().status.current_state != platform::service::kStopped &&
      status.value().process_id != platform::current_process_id()) {
    return win32::kServiceAlreadyRunning;
  }
  return 0;
}

std::uint32_t fixed_read(V1DevSession* session, std::uint32_t code, std::span<std::uint8_t> buffer,
                         std::size_t size) {
  if (buffer.size() < size) return kInvalidParameter;
  if (!session || !session->device) return win32::kInvalidHandle;
  std::uint32_t bytes = 0;
  const std::uint32_t error = device_call(*session->device, code, {}, buffer.first(size), bytes);
  if (error != 0) return error;
  return bytes == size ? 0 : win32::kInvalidData;
}

// The session's filtering objects, all or none: one transaction of its dynamic session.
std::uint32_t install_in_transaction(filtering::EngineHandle& engine,
                                     const std::string& application_path) {
  if (const auto error = filtering::transaction_begin(engine, 0); error != 0) return error;
  if (const auto error = install_dev_wfp_objects(engine, application_path); error != 0) {
    (void)filtering::transaction_abort(engine);
    return error;
  }
  return filtering::transaction_commit(engine);
}

}  // namespace

std::uint32_t install_dev_wfp_objects(filtering::EngineHandle& engine,
                                      const std::string& application_path) {
  auto app_id = platform::wfp_app_id_from_executable(application_path);
  if (!app_id.ok()) return app_id.error().code;
  const auto objects = dev::wfp::objects_for(app_id.value());
  if (const auto error = filtering::provider_add(engine, objects.provider); error != 0) {
    return error;
  }
  if (const auto error = filtering::sublayer_add(engine, objects.sublayer); error != 0) {
    return error;
  }
  for (const auto& callout : objects.callouts) {
    if (const auto error = filtering::callout_add(engine, callout); error != 0) return error;
  }
  for (const auto& filter : objects.filters) {
    if (const auto error = filtering::filter_add(engine, filter); error != 0) return error;
  }
  return 0;
}

std::uint32_t open_dev_device_session(const std::string& application_path,
                                      std::uint16_t redirect_port,
                                      std::unique_ptr<V1DevSession>& out) {
  if (application_path.empty() || redirect_port == 0) return kInvalidParameter;
  if (const auto older = check_older_route_service(); older != 0) return older;
  auto device = platform::DeviceHandle::open(
      dev::kDeviceName, platform::kDeviceGenericRead | platform::kDeviceGenericWrite, 0);
  if (!device.ok()) return device.error();
  auto session = std::make_unique<V1DevSession>();
  session->device = std::move(device).value();
  const auto undo = [&session](std::uint32_t error) {
    // The engine's close takes the session's objects with it.
    if (session->engine.valid()) (void)filtering::engine_close(session->engine);
    session->device.reset();
    session.reset();
    return error;
  };
  filtering::SessionInfo info;
  info.name = "Quorvan V1 Dev service session";
  info.flags = filtering::kSessionFlagDynamic;
  auto engine = filtering::engine_open(&info);
  if (!engine.ok()) return undo(engine.error());
  session->engine = std::move(engine).value();
  if (const auto error = install_in_transaction(session->engine, application_path); error != 0) {
    return undo(error);
  }
  if (const auto error =
          send_register(*session->device, platform::current_process_id(), redirect_port);
      error != 0) {
    return undo(error);
  }
  out = std::move(session);
  return 0;
}

std::uint32_t register_dev_application(V1DevSession* session, std::uint32_t request_tag,
                                       std::uint64_t caller_value,
                                       const std::string& application_path) {
  if (!session || !session->device || request_tag == 0 || application_path.empty()) {
    return kInvalidParameter;
  }
  auto identifier = platform::wfp_app_id_from_executable(application_path);
  if (!identifier.ok()) return identifier.error().code;
  auto& id = identifier.value();
  if (id.size() % 2 != 0) return kInvalidParameter;
  while (id.size() >= 2 && id[id.size() - 1] == 0 && id[id.size() - 2] == 0)
    id.resize(id.size() - 2);
  if (id.empty() || id.size() > dev::kMaxIdentifierBytes) return kFilenameExcedRange;
  std::vector<std::uint8_t> in(dev::kSelectBytes, 0);
  base::store_le<std::uint32_t>(in.data(), dev::kSelectHeader);
  base::store_le<std::uint32_t>(in.data() + 4, request_tag);
  base::store_le<std::uint64_t>(in.data() + 8, caller_value);
  base::store_le<std::uint32_t>(in.data() + 16, static_cast<std::uint32_t>(id.size() + 2));
  std::copy(id.begin(), id.end(), in.begin() + dev::kSelectIdentifierAt);
  std::uint8_t answer[dev::kSelectAnswerBytes] = {};
  std::uint32_t bytes = 0;
  if (const auto error = device_call(*session->device, dev::kSelectCode, in, answer, bytes);
      error != 0) {
    return error;
  }
  if (bytes != dev::kSelectAnswerBytes || base::load_le<std::uint16_t>(answer) != 4 ||
      base::load_le<std::uint16_t>(answer + 2) != dev::kSelectAnswerBytes ||
      base::load_le<std::uint32_t>(answer + 4) != request_tag) {
    return win32::kInvalidData;
  }
  // A zero value is the driver's own refusal, which the caller names by the code it came with.
  session->session_value = base::load_le<std::uint64_t>(answer + 8);
  return 0;
}

std::uint32_t v1_dev_set_armed(V1DevSession* session, std::uint32_t armed,
                               std::uint32_t arm_flags) {
  if (!session || !session->device) return win32::kInvalidHandle;
  std::uint8_t in[dev::kArmBytes] = {};
  base::store_le<std::uint32_t>(in, dev::kArmHeader);
  base::store_le<std::uint32_t>(in + 4, armed);
  base::store_le<std::uint32_t>(in + 8, armed != 0 ? arm_flags : 0);
  base::store_le<std::uint64_t>(in + 16, armed != 0 ? session->session_value : 0);
  std::uint32_t bytes = 0;
  return device_call(*session->device, dev::kArmCode, in, {}, bytes);
}

std::uint32_t dev_read_record(V1DevSession& session, std::span<std::uint8_t> buffer,
                              std::uint32_t& bytes) {
  bytes = 0;
  platform::OverlappedIo io;
  const auto refused = session.lane.call([&]() -> std::optional<std::uint32_t> {
    if (session.cancelled) return win32::kOperationAborted;
    if (!session.device) return win32::kInvalidHandle;
    const std::uint32_t issued =
        session.device->device_io_control(dev::kReadRecordCode, {}, buffer, io);
    if (issued != win32::kIoPending) return issued;
    session.reading = &io;
    return std::nullopt;
  });
  if (refused) return *refused;
  const std::uint32_t error = session.device->get_overlapped_result(io, bytes, kInfinite);
  session.lane.call([&session] { session.reading = nullptr; });
  return error;
}

std::uint32_t dev_read_status(V1DevSession* session, std::span<std::uint8_t> buffer) {
  return fixed_read(session, dev::kVersionCode, buffer, dev::kVersionBytes);
}

std::uint32_t dev_read_statistics(V1DevSession* session, std::span<std::uint8_t> buffer) {
  return fixed_read(session, dev::kStatisticsCode, buffer, dev::kStatisticsBytes);
}

std::uint32_t dev_inject_packet(V1DevSession& session, std::span<const std::uint8_t> record) {
  if (record.size() < 8) return kInvalidParameter;
  const auto length = base::load_le<std::uint32_t>(record.data() + 4);
  if (length < dev::kRecordHeaderBytes || length > dev::kRecordBufferBytes ||
      length > record.size()) {
    return kInvalidParameter;
  }
  if (!session.device) return win32::kInvalidHandle;
  std::uint32_t bytes = 0;
  return device_call(*session.device, dev::kInjectCode, record.first(length), {}, bytes);
}

void cancel_dev_io(V1DevSession& session) {
  session.lane.call([&session] {
    session.cancelled = true;
    if (session.device && session.reading) session.device->cancel_io(*session.reading);
  });
}

void close_dev_session(std::unique_ptr<V1DevSession> session) {
  if (!session || !session->device) return;
  (void)v1_dev_set_armed(session.get(), 0, 0);
  cancel_dev_io(*session);
  (void)send_register(*session->device, 0, 0);
  // The dynamic session's objects vanish with it.
  if (session->engine.valid()) (void)filtering::engine_close(session->engine);
  session->device.reset();
}

V1DriverLock& V1DriverLock::service_wide() {
  static V1DriverLock lock;
  return lock;
}

V1DriverLock::Permit V1DriverLock::acquire() {
  std::unique_lock guard(mutex_);
  free_.wait(guard, [this] { return !held_; });
  held_ = true;
  return Permit(this);
}

void V1DriverLock::release() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

V1DriverLock::Permit& V1DriverLock::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

V1DriverLock::Permit::~Permit() {
  if (lock_) lock_->release();
}

V1DriverSession::V1DriverSession(std::unique_ptr<V1DevSession> dev, V1DriverLock::Permit permit)
    : dev_(std::move(dev)), permit_(std::move(permit)) {}

V1DriverSession::~V1DriverSession() {
  close_dev_session(std::move(dev_));
  std::cerr << "V1 driver disarmed and WFP policy removed\n";
  // The permit goes last, after the driver is released.
}

base::Result<std::shared_ptr<V1DriverSession>> open_v1_driver_for_route(
    const std::string& executable_path, V1DriverLock::Permit permit, std::uint16_t redirect_port) {
  std::unique_ptr<V1DevSession> dev;
  const std::uint32_t opened = open_dev_device_session(executable_path, redirect_port, dev);
  if (opened != 0) {
    // The arm was taken without a session: its release is still told and gives the lock back.
    V1DriverSession unopened(nullptr, std::move(permit));
  }
  if (opened == win32::kServiceAlreadyRunning) {
    return base::fail(
        "V0.3 (QuorvanRoute) is not stopped; the V1 route will not arm beside it. V0.3 was not "
        "changed.");
  }
  if (opened != 0) {
    return base::fail("V1 WFP driver/policy open failed: " +
                      std::string(platform::win32_error_text(opened)));
  }
  auto session = std::make_shared<V1DriverSession>(std::move(dev), std::move(permit));
  std::uint8_t answer[dev::kVersionBytes] = {};
  const std::uint32_t read = dev_read_status(&session->dev(), answer);
  const auto version = base::load_le<std::uint16_t>(answer);
  if (read != 0 || !v1_driver_version_accepted(answer)) {
    return base::fail("incompatible V1 driver (code " + std::to_string(read) + ", version " +
                      std::to_string(version) + ")");
  }
  return session;
}

base::Status select_and_arm_v1_driver(V1DriverSession& session, std::uint32_t pid,
                                      std::uint64_t created, const std::string& executable_path,
                                      const std::function<bool()>& cancelled) {
  const auto error = register_dev_application(&session.dev(), pid, created, executable_path);
  if (error != 0 || session.dev().session_value == 0) {
    return base::fail("V1 driver refused to select process " + std::to_string(pid) + ": " +
                      std::to_string(static_cast<std::int32_t>(error)));
  }
  // A route cancelled while the driver selected its process is not armed.
  if (cancelled && cancelled()) return base::fail("route cancelled before arm");
  return set_v1_driver_lease(session, kV1LeaseMs, kV1ArmFlags);
}

base::Status set_v1_driver_lease(V1DriverSession& session, std::uint32_t lease_ms,
                                 std::uint32_t arm_flags) {
  if (const auto error = v1_dev_set_armed(&session.dev(), lease_ms, arm_flags); error != 0) {
    return base::fail("V1 driver lease failed: " + platform::Win32Error{error}.display());
  }
  return {};
}

std::optional<api_types::V1DriverDiagnostics> query_v1_driver_status(V1DriverSession& session) {
  std::uint8_t answer[dev::kStatisticsBytes] = {};
  if (dev_read_statistics(&session.dev(), answer) != 0) return std::nullopt;
  return dev::decode_statistics(answer);
}

void cancel_v1_driver_reads(V1DriverSession& session) {
  cancel_dev_io(session.dev());
}

bool is_driver_abort_error(std::uint32_t error, bool caller_flag,
                           std::optional<V1ReadRetryLimits> limits, std::uint32_t attempts) {
  if (error != kErrorOperationAborted) return false;
  if (caller_flag) return true;
  return limits && !limits->disabled && attempts < limits->limit;
}

bool v1_driver_version_accepted(std::span<const std::uint8_t> answer) {
  if (answer.size() != dev::kVersionBytes) return false;
  const auto* a = answer.data();
  return base::load_le<std::uint16_t>(a) == dev::kInterfaceVersion &&
         base::load_le<std::uint16_t>(a + 2) == dev::kVersionBytes &&
         (base::load_le<std::uint32_t>(a + 4) & dev::kCapabilities) == dev::kCapabilities &&
         base::load_le<std::uint32_t>(a + 8) == dev::kMaxDatagram &&
         base::load_le<std::uint32_t>(a + 12) != 0;
}

bool v1_driver_packet_well_formed(std::span<const std::uint8_t> record) {
  if (record.size() < dev::kRecordHeaderBytes) return false;
  const auto* r = record.data();
  const auto payload = base::load_le<std::uint32_t>(r + dev::kPayloadLengthAt);
  return base::load_le<std::uint32_t>(r) == dev::kRecordHeaderWord &&
         base::load_le<std::uint32_t>(r + 4) == record.size() && (r[8] == 4 || r[8] == 6) &&
         r[9] == 0 && r[10] == 0 && r[11] == 0 && base::load_le<std::uint64_t>(r + 16) != 0 &&
         base::load_le<std::uint64_t>(r + 24) != 0 && payload <= dev::kMaxDatagram &&
         payload == record.size() - dev::kRecordHeaderBytes;
}

V1DriverReadsEnd read_v1_driver_records(
    V1DriverSession& session, const std::function<void(std::vector<std::uint8_t>)>& deliver) {
  return read_v1_driver_records(
      [&session](std::span<std::uint8_t> buffer, std::uint32_t& bytes) {
        return dev_read_record(session.dev(), buffer, bytes);
      },
      deliver);
}

V1DriverReadsEnd read_v1_driver_records(
    const V1DriverRecordRead& read, const std::function<void(std::vector<std::uint8_t>)>& deliver) {
  // One buffer of the largest record for every read; each record handed on is a copy of its own
  // size, so a run of small datagrams does not cost a largest-record buffer each.
  std::vector<std::uint8_t> buffer(dev::kRecordBufferBytes);
  for (;;) {
    std::uint32_t bytes = 0;
    const std::uint32_t error = read(buffer, bytes);
    // The route decides what a read error means; the reads end with it.
    if (error != 0) return V1DriverReadsEnd{error, false};
    const std::span<const std::uint8_t> record(buffer.data(),
                                               std::min<std::size_t>(bytes, buffer.size()));
    // A record the driver got wrong says nothing the route can trust: the reads end with it.
    if (!v1_driver_packet_well_formed(record)) return V1DriverReadsEnd{0, true};
    deliver(std::vector<std::uint8_t>(record.begin(), record.end()));
  }
}

std::uint32_t inject_v1_driver_reply(V1DriverSession& session,
                                     std::span<const std::uint8_t> record) {
  return dev_inject_packet(session.dev(), record);
}

bool is_access_denied_error(const base::Error& error) {
  return error.message.ends_with(platform::Win32Error{win32::kAccessDenied}.display());
}

}  // namespace quorvan::v1_client_service
