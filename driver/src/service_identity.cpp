#include "service_identity.hpp"

#include <algorithm>
#include <functional>

#include "driver/native_codes.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::driver {

namespace kernel = platform::kernel;

namespace {

// One pass of the image hash: a regular file of 1 byte to 256 MiB, hashed as it is read in
// blocks of at most 64 KiB (so a large program is never held in memory, and the hash is done
// when the last block is), the entry still live before every read, each read giving 1 byte to
// what was asked and the file ending where its size said; then the file's information again,
// unchanged.
std::optional<std::pair<kernel::FileSnapshot, Bytes32>> digest_image(
    kernel::Kernel& kernel, const std::string& image, const std::function<bool()>& still_live) {
  constexpr std::size_t kBlock = 65536;
  const auto file = kernel.open_file(image);
  if (!file) return std::nullopt;
  const auto shape = file->query();
  if (!shape || !shape->regular || shape->size < 1 || shape->size > G2SB_MAX_IMAGE) {
    return std::nullopt;
  }
  platform::Sha256Stream hash;
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t offset = 0;
  while (offset < shape->size) {
    if (!still_live()) return std::nullopt;
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, shape->size - offset));
    const auto got = file->read(offset, std::span<std::uint8_t>(block.data(), want));
    if (!got || *got < 1 || *got > want) return std::nullopt;
    hash.update(std::span<const std::uint8_t>(block.data(), *got));
    offset += *got;
  }
  std::uint8_t past_end = 0;
  const auto tail = file->read(offset, std::span<std::uint8_t>(&past_end, 1));
  if (!tail || *tail != 0) return std::nullopt;
  const auto again = file->query();
  if (!again || !(*again == *shape)) return std::nullopt;
  return std::pair{*shape, hash.finish()};
}

}  // namespace

Identification classify_token(const kernel::Token& token, const ServiceSids& sids) {
  Identification out;
  auto refuse = [&](std::uint32_t state, std::uint32_t detail) {
    out.state = state;
    out.detail = detail;
    out.kind = kKindNone;
    return out;
  };
  if (token.user_sid.empty()) return refuse(2, 1);
  if (token.user_sid != kernel::kLocalSystemSid) return refuse(3, 2);
  if (token.session != 0) return refuse(3, 4);
  if (token.groups.empty()) return refuse(2, 5);
  for (const auto& group : token.groups) {
    // Only enabled groups that are not deny-only count.
    if ((group.attributes & 0x14) != 0x4) continue;
    if (!sids.route.empty() && group.sid == sids.route) out.sids |= 1;
    if (!sids.recovery.empty() && group.sid == sids.recovery) out.sids |= 2;
  }
  if (out.sids == 3) return refuse(3, 7);
  if (out.sids == 0) return refuse(3, 6);
  const std::string& found = out.sids == 1 ? sids.route : sids.recovery;
  const auto& restricted = token.restricted_sids;
  if (std::find(restricted.begin(), restricted.end(), found) == restricted.end()) {
    return refuse(3, 14);
  }
  out.kind = out.sids == 1 ? kKindRoute : kKindRecovery;
  return out;
}

ServiceIdentityRegistry::ServiceIdentityRegistry(kernel::Kernel& kernel, ServiceSids sids,
                                                 std::vector<TrustedImage> trusted)
    : kernel_(kernel), sids_(std::move(sids)), trusted_(std::move(trusted)), log_(kernel) {}

ServiceIdentityRegistry::~ServiceIdentityRegistry() {
  std::unique_lock guard(mutex_);
  stopped_ = true;
  for (auto& e : entries_) e.valid = false;
  hashes_done_.wait(guard, [&] { return hashes_ == 0; });
}

Identification ServiceIdentityRegistry::identify(kernel::ProcessId pid) const {
  auto process = kernel_.processes.find(pid);
  if (!process) {
    Identification missing;
    missing.state = 2;
    missing.detail = 1;
    return missing;
  }
  return classify_token(process->token, sids_);
}

std::uint32_t ServiceIdentityRegistry::classify(kernel::ProcessId pid,
                                                ClassifyContext context) const {
  const Identification found = identify(pid);
  if (found.kind != kKindNone) return found.kind;
  // An ordinary process refused at creation or during a check is no news.
  const bool ordinary = found.state == 3 && found.sids == 0;
  if (found.state != 0 && !ordinary) log_.write(found, context, pid, 0);
  return kKindNone;
}

void ServiceIdentityRegistry::report_open(kernel::ProcessId pid, Identification found,
                                          std::uint32_t reason, std::uint32_t kind,
                                          std::uint32_t status) const {
  if (static_cast<std::int32_t>(status) >= 0) return;  // only refused opens are logged
  constexpr std::uint32_t kOpenRefused = 5;
  constexpr std::uint32_t kIdentifiedButRefused = 18;
  if (reason != 0) {
    found = Identification{kOpenRefused, reason, 0, kind, 0, 0, kind};
  } else if (found.kind != kKindNone) {
    found.state = kOpenRefused;
    found.detail = kIdentifiedButRefused;
  }
  log_.write(found, ClassifyContext::refused_open, pid, status);
}

void IdentityLog::write(const Identification& found, ClassifyContext context, kernel::ProcessId pid,
                        std::uint32_t caller_status) const {
  constexpr std::uint32_t kMagic = 0x31493247;  // "G2I1"
  constexpr std::uint32_t kErrorCode = 0xE0470101;
  constexpr std::uint32_t kOrdinaryBudget = 24;
  constexpr std::uint32_t kBudget = 32;
  const std::uint32_t attempt = ++attempts_;
  const bool ordinary = (found.state == 3 || found.state == 5) && found.sids == 0;
  const std::uint32_t limit = ordinary ? kOrdinaryBudget : kBudget;
  std::uint32_t written = written_.load();
  do {
    if (written >= limit) return;
  } while (!written_.compare_exchange_weak(written, written + 1));
  const std::uint32_t nth = written + 1;
  const std::uint32_t marks = nth == kOrdinaryBudget ? 1 : nth == kBudget ? 2 : 0;
  const std::array<std::uint32_t, 12> words{
      kMagic,
      found.state,
      found.detail,
      found.status,
      static_cast<std::uint32_t>(context),
      static_cast<std::uint32_t>(pid),
      found.sids,
      attempt,
      context == ClassifyContext::refused_open ? caller_status : 0,
      found.extra1,
      found.extra2,
      marks};
  kernel_.write_error_log_entry(
      kServiceName,
      kernel::error_log_packet(kErrorCode, found.detail, found.status, attempt, words));
}

bool ServiceIdentityRegistry::live(const Entry& e) const {
  return !stopped_ && e.valid && !kernel_.processes.has_exited(e.pid);
}

void ServiceIdentityRegistry::process_created(kernel::ProcessId pid) {
  const auto process = kernel_.processes.find(pid);
  if (!process) return;
  const std::uint32_t kind = classify(pid, ClassifyContext::registration);
  if (kind == kKindNone) return;
  std::unique_lock guard(mutex_);
  if (stopped_) return;
  for (const auto& e : entries_) {
    if (e.valid && e.pid == pid) return;
  }
  std::size_t slot = entries_.size();
  if (entries_.size() < kMostEntries) {
    entries_.emplace_back();
  } else {
    // Recycle the first entry with no device file and no hash in progress that is invalid or
    // belongs to an exited process.
    auto spare = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return !e.device_file && !e.hashing &&
             (!e.valid || kernel_.processes.has_exited(e.pid));
    });
    if (spare == entries_.end()) return;
    slot = static_cast<std::size_t>(spare - entries_.begin());
  }
  Entry& e = entries_[slot];
  e = Entry{};
  e.pid = pid;
  e.kind = kind;
  e.image = process->image_path;
  e.sequence = ++count_;
  e.valid = true;
  e.deadline = kernel_.interrupt_time_ms() + 5000;
  e.hashing = true;
  ++hashes_;
  const std::uint64_t sequence = e.sequence;
  guard.unlock();
  if (!kernel_.work.queue([this, slot, sequence] { hash(slot, sequence); })) {
    guard.lock();
    if (entries_[slot].sequence == sequence) {
      entries_[slot].hashing = false;
      entries_[slot].failed = true;
    }
    --hashes_;
    hashes_done_.notify_all();
  }
}

// The image hash work item: two reads of the same unchanged regular file with equal digests,
// matched against the trusted table; the entry must stay live and within its window throughout.
void ServiceIdentityRegistry::hash(std::size_t slot, std::uint64_t sequence) {
  std::string image;
  std::uint32_t kind = 0;
  bool still = false;
  {
    std::lock_guard guard(mutex_);
    const Entry& e = entries_[slot];
    still = e.sequence == sequence && live(e) && e.hashing && !e.failed &&
            kernel_.interrupt_time_ms() < e.deadline;
    image = e.image;
    kind = e.kind;
  }
  bool verified = false;
  Bytes32 digest{};
  bool hashed = false;
  if (still) {
    // Two passes over the same unchanged file must agree, the entry still live before every read.
    const auto still_live = [&] {
      std::lock_guard guard(mutex_);
      const Entry& e = entries_[slot];
      return e.sequence == sequence && live(e) && e.hashing && !e.failed &&
             kernel_.interrupt_time_ms() < e.deadline;
    };
    const auto first = digest_image(kernel_, image, still_live);
    const auto second = first ? digest_image(kernel_, image, still_live) : std::nullopt;
    if (first && second && first->first == second->first && first->second == second->second) {
      hashed = true;
      digest = first->second;
      const std::uint64_t size = first->first.size;
      verified = std::any_of(trusted_.begin(), trusted_.end(), [&](const TrustedImage& t) {
        return t.kind == kind && t.size == size && t.digest == digest;
      });
    }
  }
  std::lock_guard guard(mutex_);
  Entry& e = entries_[slot];
  if (e.sequence == sequence) {
    if (hashed && live(e) && kernel_.interrupt_time_ms() < e.deadline) {
      e.hashed = true;
      e.verified = verified;
      e.digest = digest;
    }
    e.hashing = false;
    if (!e.verified) e.failed = true;
  }
  --hashes_;
  hashes_done_.notify_all();
}

void ServiceIdentityRegistry::process_exited(kernel::ProcessId pid) {
  std::lock_guard guard(mutex_);
  for (auto& e : entries_) {
    if (e.pid == pid) {
      e.valid = false;
      e.failed = true;
    }
  }
}

void ServiceIdentityRegistry::attach_device(kernel::ProcessId pid, kernel::FileId file) {
  std::lock_guard guard(mutex_);
  for (auto& e : entries_) {
    if (e.pid == pid && e.valid && !e.device_file) {
      e.device_file = file;
      return;
    }
  }
}

void ServiceIdentityRegistry::file_closed(kernel::FileId file) {
  std::lock_guard guard(mutex_);
  for (auto& e : entries_) {
    if (e.device_file == file) {
      e.device_file.reset();
      e.valid = false;
      e.failed = true;
    }
  }
}

bool ServiceIdentityRegistry::good_for_lease(const Entry& e) const {
  return live(e) && e.hashed && e.verified && !e.failed && !e.hashing;
}

std::optional<OwnerLease> ServiceIdentityRegistry::acquire_owner(std::uint32_t kind,
                                                                 kernel::ProcessId pid,
                                                                 kernel::FileId file) {
  if (kernel::current_irql() != kernel::Irql::passive) return std::nullopt;
  if (kind == kKindNone || classify(pid, ClassifyContext::owner_acquisition) != kind) {
    return std::nullopt;
  }
  std::lock_guard guard(mutex_);
  for (const auto& e : entries_) {
    if (e.kind == kind && e.pid == pid && e.device_file == file && good_for_lease(e)) {
      return OwnerLease{pid, file, e.sequence, kind};
    }
  }
  return std::nullopt;
}

std::uint32_t ServiceIdentityRegistry::check_owner(const OwnerLease& lease) const {
  constexpr std::uint32_t kRefused = 7;
  if (kernel::current_irql() != kernel::Irql::passive || lease.kind == kKindNone) return kRefused;
  if (classify(lease.process, ClassifyContext::owner_check) != lease.kind) return kRefused;
  std::lock_guard guard(mutex_);
  for (const auto& e : entries_) {
    if (e.sequence == lease.sequence && e.kind == lease.kind && e.pid == lease.process &&
        e.device_file == lease.file && good_for_lease(e)) {
      return 0;
    }
  }
  return kRefused;
}

std::uint32_t ServiceIdentityRegistry::pending(std::uint32_t kind, kernel::ProcessId pid,
                                               kernel::FileId file) const {
  std::lock_guard guard(mutex_);
  for (const auto& e : entries_) {
    if (e.pid == pid && e.device_file == file && e.kind == kind && live(e) && e.hashing &&
        !e.failed && !e.hashed && !e.verified && kernel_.interrupt_time_ms() < e.deadline) {
      return 0;
    }
  }
  return 7;
}

std::uint32_t ServiceIdentityRegistry::trusted_image(std::uint64_t size,
                                                     const Bytes32& digest) const {
  constexpr std::uint32_t kRefused = 7;
  const auto zero = [](const Bytes32& d) {
    return std::all_of(d.begin(), d.end(), [](auto b) { return b == 0; });
  };
  if (kernel::current_irql() != kernel::Irql::passive) return kRefused;
  if (trusted_.empty() || trusted_.size() > 64) return kRefused;
  if (size < 1 || size > G2SB_MAX_IMAGE || zero(digest)) return kRefused;
  std::size_t matches = 0;
  for (const auto& t : trusted_) {
    if ((t.kind != 1 && t.kind != 2) || t.size < 1 || t.size > G2SB_MAX_IMAGE || zero(t.digest)) {
      return kRefused;
    }
    if (t.kind == 2 && t.size == size && t.digest == digest) ++matches;
  }
  return matches == 1 ? 0 : kRefused;
}

}  // namespace quorvan::driver
