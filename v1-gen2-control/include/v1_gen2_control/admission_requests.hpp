#pragma once

// The service's admission requests to the driver (function 0x854, "GAI1" records): which game
// application the driver may enforce and for how long. Every header is checked before anything
// is sent; every answer is checked as a whole before anything in it is used. A failed check is
// native_redemption_error; a failed device request keeps the dispatcher's error, explained by the
// driver's refusal list when it has one (`AdmissionRefusal`). Blocking: run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "driver/admission_records.hpp"
#include "driver/native_records.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_gen2_control {

inline constexpr std::size_t kAdmissionDescriptorBytes = 64;
inline constexpr std::size_t kMostAdmissionApplicationBytes = 4096;
inline constexpr std::uint32_t kMostAdmissionLeaseMs = 30000;
inline constexpr std::size_t kInstallationPolicyRecordBytes = 288;
inline constexpr std::uint64_t kMostServiceImageBytes = 268435456;
// The driver's capability bit: it keeps a list of the admission requests it refused.
inline constexpr std::uint64_t kAdmissionRefusalListCapability = 0x4000;

enum class AdmissionAction : std::uint32_t {
  select = 1,
  route = 2,
  lease_direct = 3,
  revoke = 4,
  status = 5,
  unselect = 6,
  retirement = 7,
  installation_policy = 8,
  unload_status = 9,
  refusals = 10,
};

// What every header names: usable only when installation, device, account, both digests and
// floor are non-zero. The digests are the SHA-256 of the application identifier and of the
// security descriptor the selection was made with.
struct AdmissionBinding {
  driver::Bytes32 device{};
  driver::Bytes32 application_digest{};
  driver::Bytes32 descriptor_digest{};
  driver::Id16 installation{};
  driver::Id16 account{};
  std::uint64_t floor = 0;
  std::uint64_t catalogue = 0;
  friend bool operator==(const AdmissionBinding&, const AdmissionBinding&) = default;
};
bool admission_binding_usable(const AdmissionBinding& binding);

// The select request's blobs: the UTF-16 NT path of the application and its security descriptor.
struct AdmissionBlobs {
  driver::ByteView application;
  driver::ByteView descriptor;
};

// Actions 1 to 7; native_redemption_error when a rule fails.
base::Result<driver::Bytes, IoError> build_admission_header(
    std::uint64_t request_id, AdmissionAction action, const AdmissionBinding& binding,
    std::uint64_t selection, std::uint64_t authorization, std::uint32_t lease_ms,
    const AdmissionBlobs& blobs = {});
// Action 10 from any cursor, action 9 from cursor 0 only.
base::Result<driver::Bytes, IoError> build_unload_read_header(std::uint64_t request_id,
                                                              AdmissionAction action,
                                                              const AdmissionBinding& binding,
                                                              std::uint64_t cursor);
// Action 8: the service image's size (1 byte to 256 MiB) and digest.
base::Result<driver::Bytes, IoError> build_installation_policy_header(
    std::uint64_t request_id, const driver::Id16& installation, std::uint64_t image_size,
    const driver::Bytes32& image_digest);

// The driver's explanation of a refused request, taken from its refusal list.
struct AdmissionRefusal {
  std::optional<std::uint32_t> native;  // the failed device request's Windows error
  std::uint32_t step = 0;
  std::uint32_t ntstatus = 0;
  std::uint32_t observed = 0;
  std::uint32_t expected = 0;
  std::uint32_t kind = 0;
  // "Gen2 admission refused at driver step 0x0c04 status 0xc0000022".
  std::string display() const;
  // Every field by name.
  std::string debug() const;
  friend bool operator==(const AdmissionRefusal&, const AdmissionRefusal&) = default;
};

// An admission request's failure: the I/O error (kind and Windows code of the failure itself),
// carrying the driver's refusal when its list explains it; the text is then the refusal's.
struct AdmissionError {
  IoError io;
  std::optional<AdmissionRefusal> refusal;
};
// The driver answers ERROR_RETRY (1237) while an earlier route of the selection still drains;
// the caller tries again later.
bool is_admission_retry(const AdmissionError& error);

// The driver's and the service's identities of the opening, as every answer names them.
struct AdmissionIdentities {
  driver::Id16 driver{};
  driver::Id16 service{};
};

// The clocks the senders read: the monotonic time around each request (an answer more than 5 s
// after its request is refused) and the interrupt time in ms (the lower bound of a refusal).
struct AdmissionClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::optional<std::int64_t>()> interrupt_ms;
  static AdmissionClock system();
};

// ---- Answer readers -------------------------------------------------------------------------

struct RetiredSelection {
  AdmissionBinding binding;
  std::uint64_t selection = 0;
  std::uint64_t authorization = 0;
};
// One 224-byte answer of the retirement walk: the next selection after `cursor`, or none at the
// end of the walk.
base::Result<std::optional<RetiredSelection>, IoError> read_retirement_answer(
    driver::ByteView answer, std::uint64_t request_id, std::uint64_t cursor,
    const AdmissionBinding& binding, const AdmissionIdentities& identities);

using driver::AdmissionRefusalEntry;
// The 2112-byte refusal list read from `cursor` (the last sequence already read): its entries in
// order.
base::Result<std::vector<AdmissionRefusalEntry>, IoError> read_refusal_list(
    driver::ByteView answer, std::uint64_t request_id, std::uint64_t cursor,
    const driver::Id16& driver_identity);

// The 288-byte installation-policy record: the 192-byte request followed by the driver's
// acknowledgement of it, for this installation, image and opening.
base::Result<void, IoError> check_installation_policy_record(driver::ByteView record,
                                                             const driver::Id16& installation,
                                                             std::uint64_t image_size,
                                                             const driver::Bytes32& image_digest,
                                                             const driver::Id16& driver_identity,
                                                             const driver::Id16& service_identity);

// The 128-byte readiness proof; on failure the first failing check's code: 0 length, 1 header,
// 2 reserved bytes, 5 request id or binding value, 4 identities, 7 value or marker, 3 capacity,
// use, family or generation.
base::Result<driver::Pbr1, std::uint32_t> read_pbr1(driver::ByteView reply,
                                                    std::uint64_t request_id,
                                                    const driver::Id16& binding_value,
                                                    const driver::Id16& driver_identity,
                                                    const driver::Id16& service_identity);

// ---- Senders --------------------------------------------------------------------------------

// Selects the application (action 1): the driver's selection, or the failure with the driver's
// refusal when its list explains it.
base::Result<std::uint64_t, AdmissionError> admission_select(
    const std::shared_ptr<NativeDevice>& device, const AdmissionBinding& binding,
    const AdmissionBlobs& blobs, const AdmissionClock& clock = AdmissionClock::system());

// The selections the driver still holds for this installation and user, walked from the start
// (action 7); at most 64.
base::Result<std::vector<RetiredSelection>, IoError> enumerate_retired_selections(
    const std::shared_ptr<NativeDevice>& device, const AdmissionBinding& binding,
    const AdmissionClock& clock = AdmissionClock::system());

// The driver's refusal list after `cursor` (action 10).
base::Result<std::vector<AdmissionRefusalEntry>, IoError> read_admission_refusals(
    const std::shared_ptr<NativeDevice>& device, const AdmissionBinding& binding,
    std::uint64_t cursor, const AdmissionClock& clock = AdmissionClock::system());

// The installation policy (action 8): the checked 288-byte record.
base::Result<std::vector<std::uint8_t>, IoError> query_installation_policy(
    const std::shared_ptr<NativeDevice>& device, const driver::Id16& installation,
    std::uint64_t image_size, const driver::Bytes32& image_digest,
    const AdmissionClock& clock = AdmissionClock::system());

// The service's hold on one selected application. Its actions run one at a time under its lock,
// so a status step and the action using its authorization are never interleaved with another.
// A failure that escapes an action stops the client: every later action is refused unsent.
class AdmissionClient {
 public:
  AdmissionClient(std::shared_ptr<NativeDevice> device, AdmissionBinding binding,
                  std::uint64_t selection, AdmissionClock clock = AdmissionClock::system());
  AdmissionClient(const AdmissionClient&) = delete;
  AdmissionClient& operator=(const AdmissionClient&) = delete;

  const AdmissionBinding& binding() const { return binding_; }
  std::uint64_t selection() const { return selection_; }

 private:
  friend base::Result<std::uint64_t, AdmissionError> admission_status(AdmissionClient&);
  friend base::Result<std::uint32_t, AdmissionError> admission_lease_direct(AdmissionClient&,
                                                                            std::int64_t,
                                                                            std::int64_t);
  friend base::Result<void, AdmissionError> admission_revoke(AdmissionClient&);
  friend base::Result<void, AdmissionError> admission_unselect(AdmissionClient&);
  template <class T, class Action>
  base::Result<T, AdmissionError> run(Action action);
  base::Result<std::uint64_t, AdmissionError> status_locked();
  base::Result<void, AdmissionError> authorized_locked(AdmissionAction action,
                                                       std::uint32_t operation);

  std::shared_ptr<NativeDevice> device_;
  AdmissionBinding binding_;
  std::uint64_t selection_ = 0;
  AdmissionClock clock_;
  std::mutex mutex_;
  bool stopped_ = false;
};

// The current authorization (action 5).
base::Result<std::uint64_t, AdmissionError> admission_status(AdmissionClient& client);
// A Direct lease of `seconds` + `nanoseconds`, a whole number of ms from 1 to 30000 (action 3);
// the ms the driver granted.
base::Result<std::uint32_t, AdmissionError> admission_lease_direct(AdmissionClient& client,
                                                                   std::int64_t seconds,
                                                                   std::int64_t nanoseconds);
base::Result<void, AdmissionError> admission_revoke(AdmissionClient& client);
base::Result<void, AdmissionError> admission_unselect(AdmissionClient& client);

}  // namespace quorvan::v1_gen2_control
