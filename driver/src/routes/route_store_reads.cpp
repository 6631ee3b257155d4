// The reads of a live row: a reservation taken, its grant, context and leases read, the grant
// refreshed and a redirect's receipt issued, each checked live under the ledger lock.

#include "route_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/security/crypto.hpp"

namespace quorvan::driver {

using namespace result;
using namespace store_detail;
using platform::kernel::Irql;

std::uint32_t StoreReads::read_acquire(std::uint64_t scope, const Id16& driver, const Id16& service,
                                       StoreRead& read) {
  read = StoreRead{};
  std::lock_guard guard(t_.publication_);
  if (!t_.stopped_ && t_.references_.acquire()) {
    for (auto& row : t_.rows_) {
      if (!row || !row->admitted) continue;
      const Epw1& w = row->body.policy.window;
      if (w.scope != scope || w.driver != driver || w.service != service) continue;
      if (!row->readers.acquire()) break;
      read.store = t_.self_;
      read.row = row.get();
      read.row_id = row->id;
      return G2_OK;
    }
    t_.references_.release();
  }
  const bool was_published = std::any_of(t_.published_.begin(), t_.published_.end(),
                                         [&](const auto& r) { return r.scope == scope; });
  return was_published ? G2_NOT_VERIFIED : G2_NOT_FOUND;
}

bool StoreReads::live(const StoreRead& read, std::uint64_t now) {
  if (read.store != t_.self_ || read.row == nullptr) return false;
  std::lock_guard guard(t_.ledger_);
  return t_.live_locked(*read.row, read.row_id, now);
}

std::uint32_t StoreReads::refresh_grant(const StoreRead& read, std::uint64_t previous,
                                        const Requester& requester, std::uint64_t now,
                                        std::uint64_t ceiling, std::uint64_t& sequence,
                                        std::uint32_t& remaining_ms) {
  sequence = 0;
  remaining_ms = 0;
  if (read.store != t_.self_ || read.row == nullptr) return G2_NOT_VERIFIED;
  std::lock_guard guard(t_.ledger_);
  if (!t_.live_locked(*read.row, read.row_id, now) || ceiling <= now ||
      g2n_refresh_grant(*t_.engine_, read.row->body.policy.window.scope, previous,
                        requester.process, requester.file, now, ceiling) != G2_OK) {
    return G2_NOT_VERIFIED;
  }
  sequence = previous + 1;
  remaining_ms = static_cast<std::uint32_t>(ceiling - now);
  return G2_OK;
}

std::uint32_t StoreReads::read_grant(const StoreRead& read, const Requester& requester,
                                     std::uint64_t now, std::uint64_t& word_1,
                                     std::uint64_t& word_2, std::uint32_t& remaining_ms) {
  word_1 = word_2 = 0;
  remaining_ms = 0;
  if (read.store != t_.self_ || read.row == nullptr || !owns(*read.row, requester)) {
    return G2_NOT_VERIFIED;
  }
  std::uint64_t a = 0, b = 0, until = 0;
  {
    std::lock_guard guard(t_.ledger_);
    if (!t_.live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
    const G2nPolicy* grant = g2n_live_grant(*t_.engine_, read.row->body.policy.window.scope, now);
    a = grant->window.policy;
    b = grant->grant_sequence;
    until = grant->until;
  }
  if (a == 0 || b == 0 || until - now > kMostGrantAheadMs) return G2_NOT_VERIFIED;
  std::lock_guard guard(t_.publication_);
  if (t_.stopped_ || !read.row->admitted || read.row->id != read.row_id) return G2_NOT_VERIFIED;
  word_1 = a;
  word_2 = b;
  remaining_ms = static_cast<std::uint32_t>(until - now);
  return G2_OK;
}

std::uint32_t StoreReads::read_context(const StoreRead& read, ByteView key, std::uint64_t now,
                                       std::array<std::uint8_t, kEpc1Bytes>& out) {
  out = {};
  if (read.store != t_.self_ || read.row == nullptr || key.size() != kEpc1Bytes) {
    return G2_NOT_VERIFIED;
  }
  std::lock_guard guard(t_.ledger_);
  if (!t_.live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
  for (const auto& r : t_.engine_->receipts) {
    if (r.state == ReceiptState::redirected && r.scope == read.row->body.policy.window.scope &&
        r.deadline > now && std::equal(key.begin(), key.end(), r.candidate.begin())) {
      out = r.candidate;
      return G2_OK;
    }
  }
  return G2_NOT_VERIFIED;
}

// The receipt a lease request names must be the row's scope's, with the same endpoints.
std::uint32_t StoreReads::lease_gate(const StoreRead& read, const LeaseRecord& request,
                                     const Requester& requester, std::uint64_t now) {
  if (read.store != t_.self_ || read.row == nullptr || !owns(*read.row, requester)) {
    return G2_NOT_VERIFIED;
  }
  if (!t_.live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
  for (const auto& r : t_.engine_->receipts) {
    if (r.state != ReceiptState::free && r.key == request.receipt &&
        r.scope == read.row->body.policy.window.scope &&
        r.proxy_endpoint == request.proxy_endpoint && r.peer_endpoint == request.peer_endpoint &&
        r.renewal == request.renewal) {
      return G2_OK;
    }
  }
  return G2_NOT_VERIFIED;
}

std::uint32_t StoreReads::read_lease(const StoreRead& read, ByteView request,
                                     const Requester& requester, std::uint64_t now,
                                     std::array<std::uint8_t, kEra1Bytes>& reply) {
  reply = {};
  if (read.row == nullptr || !owns(*read.row, requester)) return G2_NOT_VERIFIED;
  const auto query = decode_lease_record(LeaseRecordKind::query, request);
  if (!query) return kInvalid;
  std::lock_guard guard(t_.ledger_);
  std::uint32_t status = lease_gate(read, *query, requester, now);
  if (status == G2_OK) {
    status =
        g2n_lease_answer(*t_.engine_, query->receipt, requester, query->request_id, now, reply);
  }
  if (status != G2_OK) reply = {};
  return status;
}

std::uint32_t StoreReads::read_redeem(const StoreRead& read, ByteView request,
                                      const Requester& requester, std::uint64_t now,
                                      std::uint64_t lease_ms,
                                      std::array<std::uint8_t, kEra1Bytes>& reply) {
  reply = {};
  if (read.row == nullptr || !owns(*read.row, requester)) return G2_NOT_VERIFIED;
  const auto redemption = decode_erq1(request);
  if (!redemption) return kInvalid;
  if (redemption->redemption_value_c != read.row->body.policy.window.listener_nonce) {
    return G2_NOT_VERIFIED;
  }
  std::array<std::uint8_t, kEpc1Bytes> context{};
  std::uint32_t status = read_context(read, redemption->candidate, now, context);
  if (status != G2_OK) return status;
  Bytes32 digest{};
  status = g2n_sha256(context, digest);
  if (status != G2_OK) return status;
  std::lock_guard guard(t_.ledger_);
  if (!t_.live_locked(*read.row, read.row_id, now)) return G2_NOT_VERIFIED;
  std::array<std::uint8_t, kEpb1Bytes> record{};
  status = g2n_redeem(*t_.engine_, *redemption, digest, requester, now, lease_ms, record);
  if (status == G2_OK) {
    const auto issued = validate_candidate(context);
    status = issued ? g2n_lease_answer(*t_.engine_, issued->receipt, requester,
                                       redemption->request_id, now, reply)
                    : G2_NOT_VERIFIED;
  }
  if (status != G2_OK) reply = {};
  return status;
}

std::uint32_t StoreReads::read_renew(const StoreRead& read, ByteView request,
                                     const Requester& requester, std::uint64_t now,
                                     std::array<std::uint8_t, kEra1Bytes>& reply) {
  reply = {};
  if (read.row == nullptr || !owns(*read.row, requester)) return G2_NOT_VERIFIED;
  if (platform::kernel::current_irql() != Irql::passive) return G2_NOT_VERIFIED;
  const auto renewal = decode_lease_record(LeaseRecordKind::renewal, request);
  if (!renewal) return kInvalid;
  std::lock_guard guard(t_.ledger_);
  std::uint32_t status = lease_gate(read, *renewal, requester, now);
  std::array<std::uint8_t, kEpb1Bytes> record{};
  if (status == G2_OK) {
    status = g2n_renew(*t_.engine_, renewal->receipt, renewal->renewal, requester, now,
                       kRenewStepMs, record);
  }
  if (status == G2_OK) {
    status =
        g2n_lease_answer(*t_.engine_, renewal->receipt, requester, renewal->request_id, now, reply);
  }
  if (status != G2_OK) reply = {};
  return status;
}

std::uint32_t StoreReads::issue_redirect(const StoreRead& read, std::uint64_t endpoint,
                                         const NativeTuple& tuple, const Id16& nonce, bool mapped,
                                         std::uint64_t now,
                                         std::array<std::uint8_t, kEpc1Bytes>& context,
                                         std::uint64_t& key) {
  if (read.row == nullptr) return kExpired;
  std::lock_guard guard(t_.ledger_);
  if (!t_.live_locked(*read.row, read.row_id, now)) return kExpired;
  const std::uint64_t scope = read.row->body.policy.window.scope;
  const std::uint32_t issued =
      g2n_issue_candidate(*t_.engine_, scope, endpoint, tuple, nonce, now, context);
  if (issued != G2_OK) return issued;
  for (auto& receipt : t_.engine_->receipts) {
    if (receipt.state != ReceiptState::free && receipt.game_endpoint == endpoint &&
        receipt.scope == scope && receipt.key == t_.engine_->receipt_count) {
      receipt.mapped = mapped;
      key = receipt.key;
    }
  }
  return G2_OK;
}

}  // namespace quorvan::driver
