#pragma once

// The route service's client of the development driver: the session on its device (refused
// beside the older route service), the application selection, arm and lease, record reads,
// reply injection, status and statistics; and the route's driver session over it, which holds
// the service-wide driver lock until its last reference goes. Results are Windows error codes
// (0 for success) at the device level and error texts above it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api_types/status/service_diagnostics.hpp"
#include "base/result.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/model/filter_engine.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

// The local port of the route's redirect listeners, which the driver sends the game's
// connections to.
inline constexpr std::uint16_t kV1RedirectPort = 47662;
inline constexpr std::uint32_t kV1LeaseMs = 10'000;
// The game's TCP connects are redirected and its UDP datagrams captured.
inline constexpr std::uint32_t kV1ArmFlags = 3;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

// One open session on the development device; released only by `close_dev_session`.
struct V1DevSession {
  std::shared_ptr<platform::DeviceHandle> device;
  // The dynamic filtering session holding the selected application's objects: they go with it.
  platform::filtering::EngineHandle engine;
  std::uint64_t session_value = 0;
  // Owns `cancelled` and the issuing of cancellable calls: the read blocks a pool thread and its
  // cancel comes from another, so an issue and a cancel run one after the other on it.
  ScopeLane lane;
  bool cancelled = false;
  platform::OverlappedIo* reading = nullptr;  // the cancellable call in flight
};

// Refused beside the older route service; opens the device, installs the filtering objects for
// `application_path` in one transaction of a dynamic session and registers this process with
// its redirect port. The first failing call's code, with everything undone.
std::uint32_t open_dev_device_session(const std::string& application_path,
                                      std::uint16_t redirect_port,
                                      std::unique_ptr<V1DevSession>& out);
// Adds the development objects for the application (its WFP application id from the path); the
// first failing call's code.
std::uint32_t install_dev_wfp_objects(platform::filtering::EngineHandle& engine,
                                      const std::string& application_path);
// Selects the application by its path; keeps the driver's session value.
std::uint32_t register_dev_application(V1DevSession* session, std::uint32_t request_tag,
                                       std::uint64_t caller_value,
                                       const std::string& application_path);
// `armed` is the lease in milliseconds; 0 disarms (flags and session value then 0).
std::uint32_t v1_dev_set_armed(V1DevSession* session, std::uint32_t armed, std::uint32_t arm_flags);
std::uint32_t dev_read_record(V1DevSession& session, std::span<std::uint8_t> buffer,
                              std::uint32_t& bytes);
std::uint32_t dev_read_status(V1DevSession* session, std::span<std::uint8_t> buffer);
std::uint32_t dev_read_statistics(V1DevSession* session, std::span<std::uint8_t> buffer);
std::uint32_t dev_inject_packet(V1DevSession& session, std::span<const std::uint8_t> record);
void cancel_dev_io(V1DevSession& session);
void close_dev_session(std::unique_ptr<V1DevSession> session);

// The service-wide driver lock: one holder across all routes. A permit gives it back when it
// goes.
class V1DriverLock {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(V1DriverLock* lock) : lock_(lock) {}
    Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    bool held() const { return lock_ != nullptr; }

   private:
    V1DriverLock* lock_ = nullptr;
  };
  static V1DriverLock& service_wide();
  // Blocking: waits until no other permit is held.
  Permit acquire();

 private:
  void release();
  // Kept: `acquire` is a blocking wait: its holders are blocking jobs of every route, each
  // waiting on its own pool thread, where no message can reach them.
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

// The route's development-driver session; its last reference disarms and closes it and gives
// the lock back.
class V1DriverSession {
 public:
  V1DriverSession(std::unique_ptr<V1DevSession> dev, V1DriverLock::Permit permit);
  ~V1DriverSession();
  V1DriverSession(const V1DriverSession&) = delete;
  V1DriverSession& operator=(const V1DriverSession&) = delete;
  V1DevSession& dev() { return *dev_; }

 private:
  std::unique_ptr<V1DevSession> dev_;
  V1DriverLock::Permit permit_;
};

// Blocking. Opens the session for `executable_path` with the redirect port (the listeners'
// port, kV1RedirectPort outside tests) and checks the driver's version answer.
base::Result<std::shared_ptr<V1DriverSession>> open_v1_driver_for_route(
    const std::string& executable_path, V1DriverLock::Permit permit,
    std::uint16_t redirect_port = kV1RedirectPort);
// Selects the process and arms the driver for it with the route's lease: "V1 driver refused to
// select process <pid>: <code>" (the Windows code, signed; 0 when the driver selected nothing),
// or "route cancelled before arm" when `cancelled` says so once the process is selected.
base::Status select_and_arm_v1_driver(V1DriverSession& session, std::uint32_t pid,
                                      std::uint64_t created, const std::string& executable_path,
                                      const std::function<bool()>& cancelled = {});
base::Status set_v1_driver_lease(V1DriverSession& session, std::uint32_t lease_ms,
                                 std::uint32_t arm_flags);
std::optional<api_types::V1DriverDiagnostics> query_v1_driver_status(V1DriverSession& session);
void cancel_v1_driver_reads(V1DriverSession& session);
// True when the error's cause is Windows error 5 (access denied).
bool is_access_denied_error(const base::Error& error);

// How often an aborted record read may be tried again when the caller did not ask for retries.
struct V1ReadRetryLimits {
  bool disabled = false;
  std::uint32_t limit = 0;
};
// Whether a record read that failed with `error` may be tried again: only an aborted read
// (995); always when `caller_flag` is set, otherwise while `attempts` is below the limits given.
bool is_driver_abort_error(std::uint32_t error, bool caller_flag,
                           std::optional<V1ReadRetryLimits> limits, std::uint32_t attempts);

// The driver's 20-byte version answer as this service runs beside: version 4 and length 20, the
// six capability bits, the largest datagram 65,507 and a non-zero word at 12 (its redirect port).
bool v1_driver_version_accepted(std::span<const std::uint8_t> answer);
// A captured packet record as read (`record` holds exactly the bytes the read returned): version
// 4 and header length 84, the total length the read's, IP version 4 or 6 with the three bytes
// after it zero, both identifier words non-zero, and a payload of at most 65,507 bytes that
// fills the rest.
bool v1_driver_packet_well_formed(std::span<const std::uint8_t> record);

// How the driver's reads ended: a read failed with `error` (995 when the reads were cancelled),
// or a record that was not a well-formed packet ended them (`malformed`, error 0).
struct V1DriverReadsEnd {
  std::uint32_t error = 0;
  bool malformed = false;
};
// One read of the driver's next record into `buffer`: the read's error (0 when it read) and, in
// `bytes`, how many bytes the driver says it wrote.
using V1DriverRecordRead =
    std::function<std::uint32_t(std::span<std::uint8_t> buffer, std::uint32_t& bytes)>;
// Blocking: reads the driver's records, handing each well-formed one to `deliver`, until a read
// fails or a record is malformed; returns which, for the route to judge.
V1DriverReadsEnd read_v1_driver_records(
    V1DriverSession& session, const std::function<void(std::vector<std::uint8_t>)>& deliver);
// The same over any source of the driver's reads.
V1DriverReadsEnd read_v1_driver_records(
    const V1DriverRecordRead& read, const std::function<void(std::vector<std::uint8_t>)>& deliver);
// Blocking: the driver's answer to one reply injection record.
std::uint32_t inject_v1_driver_reply(V1DriverSession& session,
                                     std::span<const std::uint8_t> record);

}  // namespace quorvan::v1_client_service
