#include "driver/driver_entry.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "admission_coordinator.hpp"
#include "base/little_endian.hpp"
#include "coordinator_reaper.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "service_identity.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;
using kernel::Request;

namespace {

constexpr std::uint32_t kRecoveryFenceCode = 0x12E13C;
constexpr std::uint64_t kCapabilityBits = 0xFE001;

// Holds the exclusive push lock inside a critical region (the model's push lock asserts the
// level; a critical region only defers APCs, which the model does not deliver).
struct Exclusive {
  explicit Exclusive(kernel::PushLock& lock) : lock_(lock) { lock_.lock(); }
  ~Exclusive() { lock_.unlock(); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  kernel::PushLock& lock_;
};

bool all_zero(const Id16& id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; });
}

// Why an open was refused, where the requester's identity does not say it.
constexpr std::uint32_t kOpenReasonNotUserMode = 15;
constexpr std::uint32_t kOpenReasonFenced = 16;
constexpr std::uint32_t kOpenReasonUnloading = 17;

}  // namespace

// What runs after dispatch_lock is released.
struct Driver::Step {
  enum class Kind { none, open_report, owner_cleanup, recovery_exchange } kind = Kind::none;
  kernel::FileId file = 0;
  // The open report's: what identified the requester, and the refusal it does not explain.
  Identification identity;
  std::uint32_t reason = 0;
};

Driver::Driver(kernel::Kernel& kernel) : kernel_(kernel), boot_witness_(kernel) {}

Driver::~Driver() {
  if (!unloaded_) lifecycle_.unload();
}

std::uint32_t Driver::load(kernel::Kernel& kernel, DriverSettings settings,
                           std::unique_ptr<Driver>& out) {
  std::unique_ptr<Driver> driver(new Driver(kernel));
  const std::uint32_t status = driver->lifecycle_.start(std::move(settings));
  if (status != status::STATUS_SUCCESS) return status;
  out = std::move(driver);
  return status::STATUS_SUCCESS;
}

std::uint32_t Driver::Lifecycle::start(DriverSettings settings) {
  // The device's descriptor admits LocalSystem and the two per-service SIDs; the model's
  // device carries no descriptor of its own, the registry's classification enforces it.
  d_.boot_id_ = d_.kernel_.boot_id;
  if (const std::uint32_t s = d_.kernel_.create_uuid(d_.driver_instance_);
      s != status::STATUS_SUCCESS) {
    return s;
  }
  // Exclusive, secure-open device.
  const std::uint32_t created =
      d_.kernel_.io.create_device(std::string(kDeviceObjectName), true,
                                  [this](Request& r) { return d_.requests_.dispatch(r); });
  if (created != status::STATUS_SUCCESS) return created;
  d_.device_created_ = true;
  std::vector<TrustedImage> trusted;
  for (const auto& image : settings.trusted_images) {
    trusted.push_back({image.kind, image.size, image.digest});
  }
  d_.route_service_sid_ = settings.route_service_sid;
  d_.registry_ = std::make_unique<ServiceIdentityRegistry>(
      d_.kernel_,
      ServiceSids{std::move(settings.route_service_sid), std::move(settings.recovery_service_sid)},
      std::move(trusted));
  d_.admission_ = std::make_unique<AdmissionCoordinator>(d_.kernel_);
  if (d_.admission_->initialize() != result::G2_OK) {
    undo_start();
    return status::STATUS_DEVICE_NOT_READY;
  }
  d_.admission_started_ = true;
  d_.reaper_ = std::make_unique<CoordinatorReaper>(d_.kernel_);
  d_.coordinator_ = d_.make_coordinator();
  if (!d_.coordinator_) {
    undo_start();
    return status::STATUS_INSUFFICIENT_RESOURCES;
  }
  if (const std::uint32_t s =
          d_.kernel_.io.create_link(std::string(kDeviceLinkName), std::string(kDeviceObjectName));
      s != status::STATUS_SUCCESS) {
    undo_start();
    return s;
  }
  d_.link_created_ = true;
  // 9 is the dispatch routine given at creation. 10.
  d_.remove_lock_.acquire();
  d_.own_reference_ = true;
  if (const std::uint32_t s = d_.kernel_.processes.set_notify(
          [this](const kernel::ProcessEvent& e) { d_.on_process(e); });
      s != status::STATUS_SUCCESS) {
    undo_start();
    return s;
  }
  d_.notify_registered_ = true;
  // The boot witness the installing program left for this boot.
  if (d_.boot_witness_.open() != result::G2_OK) {
    undo_start();
    return status::STATUS_DEVICE_NOT_READY;
  }
  d_.boot_identity_ = d_.boot_witness_.kept_identity();
  d_.unloaded_ = false;
  return status::STATUS_SUCCESS;
}

std::optional<Id16> Driver::proved_boot_identity() const {
  Id16 identity{};
  if (boot_witness_.boot_identity(&identity) != result::G2_OK) return std::nullopt;
  return identity;
}

std::unique_ptr<RouteCoordinator> Driver::make_coordinator() {
  CoordinatorSetup setup;
  setup.kernel = &kernel_;
  setup.remove_lock = &remove_lock_;
  setup.registry = registry_.get();
  setup.driver_instance = driver_instance_;
  setup.boot_id = boot_id_;
  setup.boot_identity = [this] { return proved_boot_identity(); };
  setup.route_service_sid = route_service_sid_;
  setup.admission = admission_.get();
  setup.reaper = reaper_.get();
  return RouteCoordinator::create(setup);
}

void Driver::Lifecycle::undo_start() {
  if (d_.notify_registered_) {
    while (d_.kernel_.processes.remove_notify() != status::STATUS_SUCCESS) d_.kernel_.delay_ms(10);
    d_.notify_registered_ = false;
  }
  if (d_.own_reference_) {
    d_.remove_lock_.release_and_wait();
    d_.own_reference_ = false;
  }
  d_.coordinator_.reset();
  d_.reaper_.reset();
  if (d_.admission_started_) d_.admission_->shutdown();
  d_.admission_started_ = false;
  d_.registry_.reset();
  if (d_.link_created_) d_.kernel_.io.delete_link(std::string(kDeviceLinkName));
  d_.link_created_ = false;
  if (d_.device_created_) d_.kernel_.io.delete_device(std::string(kDeviceObjectName));
  d_.device_created_ = false;
  d_.boot_witness_.close();
}

void Driver::Lifecycle::unload() {
  if (d_.unloaded_) return;
  {
    Exclusive guard(d_.dispatch_lock_);
    d_.unloading_.store(1);
  }
  // The system may refuse the removal for a while; the waits are reported as they grow.
  if (d_.notify_registered_) {
    std::uint32_t attempts = 0;
    std::uint32_t report_at = 50;
    while (d_.kernel_.processes.remove_notify() != status::STATUS_SUCCESS) {
      ++attempts;
      if (attempts == report_at) {
        char line[128];
        std::snprintf(line, sizeof line, "Quorvan Gen2: unload %s still waiting after %lu s\n",
                      "process notify removal", static_cast<unsigned long>(attempts / 10));
        d_.kernel_.debug_print(line);
        report_at = report_at == 50 ? 300 : report_at * 2;
      }
      d_.kernel_.delay_ms(100);
    }
    d_.notify_registered_ = false;
  }
  // Retired coordinators get 30 s; the ones still draining then are noted.
  std::uint32_t retired = 0, parked = 0;
  if (d_.reaper_->unload_wait_retired(30000, retired, parked) != result::G2_OK || retired != 0 ||
      parked != 0) {
    d_.admission_->unload_note(admission_step::G2A_STEP_UNLOAD_RETIRED_PENDING, retired, parked);
  }
  {
    Exclusive guard(d_.lifecycle_lock_);
    kernel::FileId file = 0;
    {
      Exclusive inner(d_.dispatch_lock_);
      file = d_.owner_file_;
    }
    if (d_.coordinator_) d_.coordinator_->cleanup(file);
  }
  if (d_.own_reference_) {
    d_.remove_lock_.release_and_wait();
    d_.own_reference_ = false;
  }
  // Stopped and drained, then freed or parked.
  d_.reaper_->destroy(std::move(d_.coordinator_));
  // Unload never frees a coordinator the engine may still call.
  d_.reaper_->drain_parked();
  // The admission coordinator's persistent objects stay in the system.
  if (d_.admission_started_) d_.admission_->unload_quiesce();
  d_.admission_started_ = false;
  d_.registry_.reset();
  // The witness's keys are closed; the owner references are process ids.
  d_.boot_witness_.close();
  d_.owner_process_ = 0;
  d_.last_owner_process_ = 0;
  d_.kernel_.io.delete_link(std::string(kDeviceLinkName));
  d_.kernel_.io.delete_device(std::string(kDeviceObjectName));
  d_.link_created_ = d_.device_created_ = false;
  d_.unloaded_ = true;
}

std::uint32_t Driver::lingering_coordinators() const {
  return reaper_ ? reaper_->lingering() : 0;
}

std::vector<RoutingRefusal> Driver::routing_refusals() const {
  return admission_ ? admission_->refusals() : std::vector<RoutingRefusal>{};
}

std::uint32_t Driver::Requests::dispatch(Request& request) {
  if (kernel::current_irql() != kernel::Irql::passive) {
    request.complete(STATUS_INVALID_DEVICE_STATE, 0);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (const std::uint32_t s = d_.remove_lock_.acquire(); s != status::STATUS_SUCCESS) {
    request.complete(s, 0);
    return s;
  }
  Step deferred;
  std::uint32_t result = status::STATUS_SUCCESS;
  std::uint32_t information = 0;
  {
    Exclusive guard(d_.dispatch_lock_);
    if (d_.unloading_.load() != 0) {
      result = status::STATUS_DELETE_PENDING;
      if (request.major() == kernel::Major::create) {
        deferred.kind = Step::Kind::open_report;
        deferred.identity =
            d_.registry_ ? d_.registry_->identify(request.requester()) : Identification{};
        deferred.reason = kOpenReasonUnloading;
      }
    } else {
      switch (request.major()) {
        case kernel::Major::create:
          result = on_create(request, deferred);
          break;
        case kernel::Major::close:
          result = on_close(request);
          break;
        case kernel::Major::cleanup:
          result = on_cleanup(request, deferred);
          break;
        case kernel::Major::device_control:
          result = on_device_control(request, information, deferred);
          break;
      }
    }
  }
  // Deferred steps run without dispatch_lock.
  switch (deferred.kind) {
    case Step::Kind::owner_cleanup:
      replace_owner(deferred.file);
      break;
    case Step::Kind::recovery_exchange:
      result = d_.fence_.recovery_fence(request, information);
      if (result != status::STATUS_SUCCESS) information = 0;
      break;
    case Step::Kind::open_report:
      if (d_.registry_) {
        d_.registry_->report_open(request.requester(), deferred.identity, deferred.reason,
                                  deferred.identity.kind, result);
      }
      break;
    case Step::Kind::none:
      break;
  }
  if (result == status::STATUS_PENDING) return result;
  d_.remove_lock_.release();
  request.complete(result, information);
  return result;
}

std::uint32_t Driver::Requests::on_create(Request& request, Step& deferred) {
  deferred.kind = Step::Kind::open_report;
  deferred.identity = d_.registry_->identify(request.requester());
  const auto role = static_cast<OwnerRole>(deferred.identity.kind);
  if (d_.fenced_ && role != OwnerRole::recovery) {
    deferred.reason = role == OwnerRole::none ? 0 : kOpenReasonFenced;
    return status::STATUS_DELETE_PENDING;
  }
  if (d_.owner_file_ != 0) return STATUS_SHARING_VIOLATION;
  if (!request.from_user_mode() || request.impersonating()) {
    deferred.reason = kOpenReasonNotUserMode;
    return status::STATUS_ACCESS_DENIED;
  }
  if (role == OwnerRole::none) return status::STATUS_ACCESS_DENIED;
  // A new owner waits until the previous owner process has gone.
  if (d_.last_owner_process_ != 0 && d_.last_owner_process_ != request.requester() &&
      !d_.kernel_.processes.has_exited(d_.last_owner_process_)) {
    return STATUS_SHARING_VIOLATION;
  }
  if (!d_.coordinator_ && !d_.fenced_) return status::STATUS_DEVICE_NOT_READY;
  if (role == OwnerRole::recovery && !d_.fenced_) {
    Id16 session{};
    if (d_.kernel_.create_uuid(session) != status::STATUS_SUCCESS || all_zero(session) ||
        session == d_.driver_instance_) {
      return status::STATUS_INSUFFICIENT_RESOURCES;
    }
    d_.recovery_session_ = session;
  }
  d_.owner_role_ = role;
  d_.owner_file_ = request.file();
  d_.owner_process_ = request.requester();
  d_.owner_cleaned_ = false;
  d_.request_floor_ = 0;
  d_.status_seen_ = false;
  d_.registry_->attach_device(d_.owner_process_, d_.owner_file_);
  d_.last_owner_process_ = d_.owner_process_;
  return status::STATUS_SUCCESS;
}

std::uint32_t Driver::Requests::on_close(Request& request) {
  if (d_.owner_file_ != 0 && request.file() == d_.owner_file_) {
    d_.registry_->file_closed(d_.owner_file_);
    clear_owner();
  }
  return status::STATUS_SUCCESS;
}

std::uint32_t Driver::Requests::on_cleanup(Request& request, Step& deferred) {
  if (d_.owner_file_ == 0 || request.file() != d_.owner_file_) return status::STATUS_SUCCESS;
  d_.owner_cleaned_ = true;
  if (d_.coordinator_) d_.coordinator_->process_exit(d_.owner_process_);
  d_.registry_->file_closed(d_.owner_file_);
  // A fence whose removal never started is withdrawn with the recovery tool's handle; once the
  // removal started it stays until unload.
  if (d_.owner_role_ == OwnerRole::recovery && d_.fenced_ && !d_.removal_started_ &&
      !d_.removal_done_ && (d_.coordinator_retired_ || d_.coordinator_idle_)) {
    d_.fenced_ = false;
    d_.status_seen_ = false;
    d_.coordinator_retired_ = false;
    d_.coordinator_idle_ = false;
    d_.request_floor_ = 0;
    d_.fence_record_.reset();
  }
  deferred.kind = Step::Kind::owner_cleanup;
  deferred.file = request.file();
  return status::STATUS_SUCCESS;
}

void Driver::Requests::replace_owner(kernel::FileId file) {
  {
    Exclusive lifecycle(d_.lifecycle_lock_);
    RouteCoordinator* coordinator = nullptr;
    {
      Exclusive guard(d_.dispatch_lock_);
      coordinator = d_.coordinator_.get();
    }
    if (coordinator) {
      coordinator->cleanup(file);
      // The old coordinator retires; no later owner sees it.
      std::unique_ptr<RouteCoordinator> retired;
      {
        Exclusive guard(d_.dispatch_lock_);
        if (d_.fenced_) d_.coordinator_retired_ = true;
        d_.sequence_floor_ = std::max(d_.sequence_floor_, coordinator->sequence_floor());
        if (d_.coordinator_.get() == coordinator) retired = std::move(d_.coordinator_);
      }
      d_.reaper_->retire(std::move(retired));
    }
    if (d_.unloading_.load() == 0 && !d_.fenced_) {
      auto fresh = d_.make_coordinator();
      Exclusive guard(d_.dispatch_lock_);
      d_.coordinator_ = std::move(fresh);
    }
  }
  Exclusive guard(d_.dispatch_lock_);
  if (d_.owner_file_ == file) clear_owner();
}

void Driver::Requests::clear_owner() {
  d_.owner_file_ = 0;
  d_.owner_process_ = 0;
  d_.owner_role_ = OwnerRole::none;
  d_.owner_cleaned_ = false;
}

std::uint32_t Driver::Requests::on_device_control(Request& request, std::uint32_t& information,
                                                  Step& deferred) {
  if (d_.owner_cleaned_ || d_.owner_file_ == 0 || request.file() != d_.owner_file_) {
    return status::STATUS_ACCESS_DENIED;
  }
  if (request.requester() != d_.owner_process_ || !request.from_user_mode() ||
      request.impersonating()) {
    return status::STATUS_ACCESS_DENIED;
  }
  const std::uint32_t code = request.code();
  const std::uint32_t function = (code >> 2) & 0xFFF;
  if (!is_served_function(function)) return status::STATUS_NOT_SUPPORTED;
  const auto role = static_cast<std::uint32_t>(d_.owner_role_);
  const std::uint8_t* input = request.system_buffer();
  if (code == kRecoveryFenceCode) {
    if (d_.owner_role_ == OwnerRole::recovery) {
      deferred.kind = Step::Kind::recovery_exchange;
      return status::STATUS_SUCCESS;
    }
    d_.admission_->report_routing(admission_step::kRoutingNotRecoveryOwner, function, input,
                                  request.input_length(), role);
    return status::STATUS_ACCESS_DENIED;
  }
  if (d_.owner_role_ != OwnerRole::route) {
    d_.admission_->report_routing(admission_step::kRoutingNotRouteOwner, function, input,
                                  request.input_length(), role);
    return status::STATUS_ACCESS_DENIED;
  }
  if (d_.fenced_) {
    d_.admission_->report_routing(admission_step::kRoutingFenced, function, input,
                                  request.input_length(), role);
    return status::STATUS_ACCESS_DENIED;
  }
  if (function != function::kCapability && function != function::kRecoveryFence) {
    if (!d_.coordinator_) return status::STATUS_DEVICE_NOT_READY;
    const Answer answer =
        d_.coordinator_->device_control(request, d_.owner_process_, d_.owner_file_);
    information = answer.information;
    return answer.status;
  }
  return capability_query(request, information);
}

std::uint32_t Driver::Requests::capability_query(Request& request, std::uint32_t& information) {
  const std::uint32_t in = request.input_length();
  const std::uint32_t out = request.output_length();
  std::uint8_t* buffer = request.system_buffer();
  if (in > kMostCapabilityBytes || out > kMostCapabilityBytes || buffer == nullptr) {
    return status::STATUS_INVALID_BUFFER_SIZE;
  }
  if (request.code() == native_code(function::kCapability)) {
    if (!size_class_allows(function::kCapability, in, out, std::nullopt)) {
      return status::STATUS_INVALID_BUFFER_SIZE;
    }
    CapabilityRecord record;
    record.format = 0x02000000;
    record.capabilities = kCapabilityBits;
    record.driver = d_.driver_instance_;
    record.max_executables = 1024;
    record.max_sessions = 64;
    record.max_endpoints = 4096;
    record.retired = d_.lingering_coordinators();
    const Bytes bytes = encode(record);
    std::fill(buffer, buffer + request.system_buffer_size(), std::uint8_t{0});
    std::copy(bytes.begin(), bytes.end(), buffer);
    information = kCapabilityBytes;
    return status::STATUS_SUCCESS;
  }
  // A capability-path code with other access or method bits: a refusal record, when the
  // buffers allow one.
  if (in < 64 || out < kCapabilityBytes) return status::STATUS_INVALID_BUFFER_SIZE;
  std::uint32_t refusal = 3;
  const std::uint64_t echoed = base::load_le<std::uint64_t>(buffer + 8);
  if (base::load_le<std::uint16_t>(buffer + 2) != 64 ||
      base::load_le<std::uint32_t>(buffer + 4) != in || echoed == 0) {
    refusal = 1;
  } else if (base::load_le<std::uint16_t>(buffer) != 5) {
    refusal = 2;
  }
  std::fill(buffer, buffer + request.system_buffer_size(), std::uint8_t{0});
  base::store_le<std::uint16_t>(buffer, 5);
  base::store_le<std::uint16_t>(buffer + 2, static_cast<std::uint16_t>(kCapabilityBytes));
  base::store_le<std::uint32_t>(buffer + 4, refusal);
  base::store_le<std::uint64_t>(buffer + 8, echoed);
  std::copy(d_.driver_instance_.begin(), d_.driver_instance_.end(), buffer + 16);
  information = kCapabilityBytes;
  return status::STATUS_SUCCESS;
}

namespace {

// A repeated fence must carry the first one's binding; its nonce and request id may differ.
bool same_fence(const RecoveryRecord& a, const RecoveryRecord& b) {
  return a.boot_id == b.boot_id && a.version == b.version && a.ceiling == b.ceiling &&
         a.floor == b.floor && a.driver_instance == b.driver_instance &&
         a.recovery_session == b.recovery_session && a.installation == b.installation &&
         a.binding_identity == b.binding_identity && a.binding_digest == b.binding_digest &&
         a.boot_identity == b.boot_identity;
}

}  // namespace

bool Driver::RecoveryFence::recovery_owner_holds(kernel::FileId file, kernel::ProcessId pid) const {
  return d_.owner_file_ == file && d_.owner_process_ == pid && !d_.owner_cleaned_ &&
         d_.owner_role_ == OwnerRole::recovery && d_.unloading_.load() == 0;
}

// A fence record: it must match the status the tool last read and, once taken, stay the same;
// the coordinator retires once, the reaper is waited quiet, then the admission namespace goes
// and its removal is verified. STATUS_SUCCESS to go on to the reply.
std::uint32_t Driver::RecoveryFence::recovery_fence_apply(const RecoveryRecord& r,
                                                          kernel::FileId file,
                                                          kernel::ProcessId pid) {
  constexpr std::uint32_t denied = status::STATUS_ACCESS_DENIED;
  {
    Exclusive guard(d_.dispatch_lock_);
    if (!d_.status_seen_ || r.floor != d_.status_floor_ || r.floor != d_.sequence_floor_ ||
        r.ceiling <= d_.sequence_floor_ || r.boot_id != d_.boot_id_ ||
        r.driver_instance != d_.driver_instance_ || r.recovery_session != d_.recovery_session_ ||
        r.boot_identity != d_.boot_identity_) {
      return denied;
    }
    if (!d_.fence_record_) {
      d_.fence_record_ = r;
      d_.fenced_ = true;
    } else if (!same_fence(*d_.fence_record_, r)) {
      return denied;
    }
  }
  // The coordinator retires once; the route service stays out while the fence holds.
  if (!d_.removal_done_ && !d_.coordinator_idle_) {
    if (!d_.coordinator_retired_) {
      std::unique_ptr<RouteCoordinator> retired;
      {
        Exclusive guard(d_.dispatch_lock_);
        retired = std::move(d_.coordinator_);
        if (retired) d_.sequence_floor_ = std::max(d_.sequence_floor_, retired->sequence_floor());
      }
      if (retired) retired->stop();
      d_.reaper_->retire(std::move(retired));
      d_.coordinator_retired_ = true;
    }
    // The wait for quiet lets owner cleanup and unload run; what it waited for is checked again.
    d_.lifecycle_lock_.unlock();
    const std::uint32_t quiet = d_.reaper_->wait_quiet(1500);
    d_.lifecycle_lock_.lock();
    {
      Exclusive guard(d_.dispatch_lock_);
      if (!recovery_owner_holds(file, pid) || !d_.fenced_ || !d_.fence_record_ ||
          !same_fence(*d_.fence_record_, r)) {
        return denied;
      }
    }
    if (quiet != result::G2_OK) return status::STATUS_RETRY;
    d_.coordinator_idle_ = true;
  }
  if (!d_.removal_done_) {
    d_.removal_started_ = true;
    if (d_.admission_->remove(r.installation) != result::G2_OK) return denied;
    d_.removal_done_ = true;
  }
  if (d_.admission_->recovery_verify(r.installation) != result::G2_OK) return denied;
  return status::STATUS_SUCCESS;
}

std::uint32_t Driver::RecoveryFence::recovery_fence(Request& request, std::uint32_t& information) {
  information = 0;
  std::uint8_t* buffer = request.system_buffer();
  if (buffer == nullptr || request.output_length() < kEfr2Bytes) {
    return status::STATUS_INVALID_PARAMETER;
  }
  const auto decoded = decode_recovery(
      ByteView(buffer, std::min<std::size_t>(request.input_length(), request.system_buffer_size())));
  if (!decoded || decoded->version != 2) return status::STATUS_INVALID_PARAMETER;
  const RecoveryRecord r = *decoded;
  const kernel::FileId file = request.file();
  const kernel::ProcessId pid = request.requester();
  // The lifecycle lock for the whole exchange: it excludes owner cleanup and unload.
  Exclusive lifecycle(d_.lifecycle_lock_);
  {
    Exclusive guard(d_.dispatch_lock_);
    const bool reachable =
        d_.coordinator_ || (d_.fenced_ && (d_.coordinator_retired_ || d_.coordinator_idle_));
    if (!recovery_owner_holds(file, pid) || !reachable || r.request_id <= d_.request_floor_) {
      return status::STATUS_ACCESS_DENIED;
    }
    if (d_.boot_id_ != 0 && d_.boot_id_ == d_.kernel_.boot_id &&
        d_.registry_->pending(2, pid, file) == 0) {
      return status::STATUS_DEVICE_NOT_READY;
    }
    d_.request_floor_ = r.request_id;
  }
  // From here every refusal is STATUS_ACCESS_DENIED.
  constexpr std::uint32_t denied = status::STATUS_ACCESS_DENIED;
  if (d_.boot_id_ != d_.kernel_.boot_id) return denied;
  const auto lease = d_.registry_->acquire_owner(2, pid, file);
  if (!lease) return denied;
  const auto boot_identity = d_.proved_boot_identity();
  if (!boot_identity) return denied;
  std::uint64_t admission_floor = 0;
  if (d_.admission_->inspect_floor(admission_floor) != result::G2_OK) return denied;
  {
    Exclusive guard(d_.dispatch_lock_);
    d_.sequence_floor_ = std::max(d_.sequence_floor_, admission_floor);
    if (d_.coordinator_ && !d_.fenced_) {
      d_.sequence_floor_ = std::max(d_.sequence_floor_, d_.coordinator_->sequence_floor());
    }
  }
  if (!r.fence) {
    Exclusive guard(d_.dispatch_lock_);
    if (d_.fenced_ && (!d_.fence_record_ || d_.sequence_floor_ != d_.fence_record_->floor))
      return denied;
    d_.status_floor_ = d_.sequence_floor_;
    d_.status_seen_ = true;
  } else if (const std::uint32_t fenced = recovery_fence_apply(r, file, pid);
             fenced != status::STATUS_SUCCESS) {
    return fenced;
  }
  if (d_.registry_->check_owner(*lease) != 0 || d_.boot_id_ != d_.kernel_.boot_id) return denied;
  Efr2 reply;
  {
    Exclusive guard(d_.dispatch_lock_);
    if (!recovery_owner_holds(file, pid)) return denied;
    reply.floor = d_.sequence_floor_;
  }
  const auto again = d_.proved_boot_identity();
  if (!again || *again != *boot_identity) return denied;
  reply.request_id = r.request_id;
  reply.kind = r.fence ? 2 : 0;
  reply.detail = r.fence ? 15 : 0;
  reply.nonce = r.nonce;
  reply.driver_instance = d_.driver_instance_;
  reply.recovery_session = d_.recovery_session_;
  reply.boot_id = d_.boot_id_;
  if (r.fence) {
    reply.installation = r.installation;
    reply.binding_identity = r.binding_identity;
    reply.binding_digest = r.binding_digest;
    reply.ceiling = r.ceiling;
  }
  reply.now_ms = d_.kernel_.interrupt_time_ms();
  reply.recovery_flag = 1;
  d_.admission_->unload_counts(reply.established, reply.pending);
  reply.retired = d_.lingering_coordinators();
  reply.boot_identity = *again;
  const Bytes bytes = encode(reply);
  std::fill(buffer, buffer + request.system_buffer_size(), std::uint8_t{0});
  std::copy(bytes.begin(), bytes.end(), buffer);
  information = static_cast<std::uint32_t>(bytes.size());
  return status::STATUS_SUCCESS;
}

void Driver::on_process(const kernel::ProcessEvent& event) {
  if (unloading_.load() != 0) return;
  if (event.created) {
    // The admission coordinator first: a connect can follow at once.
    if (admission_) admission_->process_create(event.pid);
    if (event.image_path && registry_ &&
        registry_->classify(event.pid, ClassifyContext::process_creation) != kKindNone) {
      registry_->process_created(event.pid);
    }
    return;
  }
  if (admission_) admission_->process_exit(event.pid);
  if (registry_) registry_->process_exited(event.pid);
  Exclusive guard(dispatch_lock_);
  if (coordinator_) coordinator_->process_exit(event.pid);
  if (event.pid == owner_process_ && owner_process_ != 0) owner_cleaned_ = true;
}

}  // namespace quorvan::driver
