#pragma once

// The service identity registry: which running process is the route service (kind 1) or the
// recovery tool's service (kind 2), judged by its primary token, and which device file each
// registered process opened.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/kernel_model.hpp"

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
  std::uint32_t kind = kKindNone;
};

// The per-service SIDs the registry recognises (driver-host configuration).
struct ServiceSids {
  std::string route;
  std::string recovery;
};

// Token classification: LocalSystem, session 0, exactly one of the two per-service SIDs among
// the enabled, not deny-only groups, and that SID among the token's restricted SIDs.
Identification classify_token(const platform::kernel::Token& token, const ServiceSids& sids);

class ServiceIdentityRegistry {
 public:
  ServiceIdentityRegistry(platform::kernel::Processes& processes, ServiceSids sids);

  // G2SBIdentify: classifies without logging; a process the kernel no longer knows is
  // missing information.
  Identification identify(platform::kernel::ProcessId pid) const;
  // G2SBProcessCreated / G2SBProcessExited: registration of kind-1 and kind-2 processes.
  void process_created(platform::kernel::ProcessId pid);
  void process_exited(platform::kernel::ProcessId pid);
  // G2SBAttachDevice / G2SBFileClosed.
  void attach_device(platform::kernel::ProcessId pid, platform::kernel::FileId file);
  void file_closed(platform::kernel::FileId file);
  // The device file a registered, still valid process holds, if any.
  std::optional<platform::kernel::FileId> device_file(platform::kernel::ProcessId pid) const;

 private:
  struct Entry {
    std::uint32_t kind = kKindNone;
    bool valid = false;
    std::optional<platform::kernel::FileId> device_file;
  };
  static constexpr std::size_t kMostEntries = 8;

  platform::kernel::Processes& processes_;
  ServiceSids sids_;
  mutable std::mutex mutex_;
  std::map<platform::kernel::ProcessId, Entry> entries_;
};

}  // namespace quorvan::driver
