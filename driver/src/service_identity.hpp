#pragma once

// The service identity registry: which running process is the route service (kind 1) or the
// recovery tool's service (kind 2), judged by its primary token, and which device file each
// registered process opened.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/native_records.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

inline constexpr std::uint32_t kKindNone = 0;
inline constexpr std::uint32_t kKindRoute = 1;
inline constexpr std::uint32_t kKindRecovery = 2;

// What classification found: state 0 identified, 1 query failure, 2 missing information,
// 3 refused, 4 malformed answer, 5 device open refused; `detail` names the failing step.
struct Identification {
  std::uint32_t state = 0;
  std::uint32_t detail = 0;
  std::uint32_t status = 0;
  std::uint32_t sids = 0;  // bit 1 the route service SID present, bit 2 the recovery SID
  std::uint32_t extra1 = 0;  // sizes or counts of the failing step
  std::uint32_t extra2 = 0;
  std::uint32_t kind = kKindNone;
};

// Why a classification is logged: the caller's context, dump word 4 of its "G2I1" record.
enum class ClassifyContext : std::uint32_t {
  process_creation = 1,
  registration = 2,
  refused_open = 3,
  owner_acquisition = 4,
  owner_check = 5,
};

// The per-service SIDs the registry recognises (driver-host configuration).
struct ServiceSids {
  std::string route;
  std::string recovery;
};

// One trusted image of the released programs: its kind, exact size and SHA-256.
struct TrustedImage {
  std::uint32_t kind = kKindNone;
  std::uint64_t size = 0;
  Bytes32 digest{};
};
inline constexpr std::uint64_t G2SB_MAX_IMAGE = 256ull * 1024 * 1024;

// G2SB_OWNER_LEASE: held by the coordinator (kind 1) and the recovery fence (kind 2).
struct OwnerLease {
  platform::kernel::ProcessId process = 0;
  platform::kernel::FileId file = 0;
  std::uint64_t sequence = 0;
  std::uint32_t kind = kKindNone;
};

// Token classification: LocalSystem, session 0, exactly one of the two per-service SIDs among
// the enabled, not deny-only groups, and that SID among the token's restricted SIDs.
Identification classify_token(const platform::kernel::Token& token, const ServiceSids& sids);

// The registry's "G2I1" error-log entries of refused classifications, within their budget:
// refusals of processes that carry no service SID may take 24 of the records, everything else
// up to 32, so a flood of ordinary opens cannot hide a failing service. It counts every attempt
// of the driver's lifetime and the records written; nothing here waits.
class IdentityLog {
 public:
  explicit IdentityLog(platform::kernel::Kernel& kernel) : kernel_(kernel) {}
  // Writes one 88-byte record of the refusal, unless its budget is spent.
  void write(const Identification& found, ClassifyContext context, platform::kernel::ProcessId pid,
             std::uint32_t caller_status) const;

 private:
  platform::kernel::Kernel& kernel_;
  mutable std::atomic<std::uint32_t> attempts_{0};
  mutable std::atomic<std::uint32_t> written_{0};
};

class ServiceIdentityRegistry {
 public:
  ServiceIdentityRegistry(platform::kernel::Kernel& kernel, ServiceSids sids,
                          std::vector<TrustedImage> trusted);
  // G2SBDestroy: stops, invalidates every entry and waits for the queued image hashes.
  ~ServiceIdentityRegistry();

  // G2SBIdentify: classifies without logging; a process the kernel no longer knows is
  // missing information.
  Identification identify(platform::kernel::ProcessId pid) const;
  // G2SBClassify: classifies and, when that refused the process, writes a "G2I1" record within
  // the budget (an ordinary process refused outside a device open is not logged).
  std::uint32_t classify(platform::kernel::ProcessId pid, ClassifyContext context) const;
  // G2SBReportOpen: logs a device open that failed with `status`; `reason` names a refusal the
  // identity does not explain (0 none), `kind` is the role the open was judged by.
  void report_open(platform::kernel::ProcessId pid, Identification found, std::uint32_t reason,
                   std::uint32_t kind, std::uint32_t status) const;
  // G2SBProcessCreated: registers a kind-1 or kind-2 process and queues its image hash.
  void process_created(platform::kernel::ProcessId pid);
  // G2SBProcessExited.
  void process_exited(platform::kernel::ProcessId pid);
  // G2SBAttachDevice / G2SBFileClosed.
  void attach_device(platform::kernel::ProcessId pid, platform::kernel::FileId file);
  void file_closed(platform::kernel::FileId file);

  // G2SBAcquireOwner (kind 1) / G2SBAcquireRecoveryOwner (kind 2): a lease, or none (7).
  std::optional<OwnerLease> acquire_owner(std::uint32_t kind, platform::kernel::ProcessId pid,
                                          platform::kernel::FileId file);
  // G2SBCheckOwner: 0 while the lease is still good, 7 otherwise.
  std::uint32_t check_owner(const OwnerLease& lease) const;
  // G2SBRoutePending / G2SBRecoveryPending: 0 while that process's image hash still runs
  // inside its 5 s window, 7 otherwise.
  std::uint32_t pending(std::uint32_t kind, platform::kernel::ProcessId pid,
                        platform::kernel::FileId file) const;
  // G2SBTrustedImage: 0 when exactly one kind-2 entry of the table has that size and digest.
  std::uint32_t trusted_image(std::uint64_t size, const Bytes32& digest) const;

 private:
  struct Entry {
    platform::kernel::ProcessId pid = 0;
    std::uint32_t kind = kKindNone;
    std::string image;
    std::uint64_t sequence = 0;
    std::uint64_t deadline = 0;
    bool valid = false;
    bool hashing = false;
    bool hashed = false;
    bool failed = false;
    bool verified = false;
    Bytes32 digest{};
    std::optional<platform::kernel::FileId> device_file;
  };
  static constexpr std::size_t kMostEntries = 8;

  bool live(const Entry& entry) const;
  void hash(std::size_t slot, std::uint64_t sequence);
  bool good_for_lease(const Entry& entry) const;

  platform::kernel::Kernel& kernel_;
  ServiceSids sids_;
  std::vector<TrustedImage> trusted_;
  mutable std::mutex mutex_;
  std::condition_variable hashes_done_;
  std::uint32_t hashes_ = 0;
  bool stopped_ = false;
  std::uint64_t count_ = 0;
  std::vector<Entry> entries_;
  IdentityLog log_;
};

}  // namespace quorvan::driver
