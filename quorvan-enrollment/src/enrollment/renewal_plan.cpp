/*
 * Turns an issued identity's validity window into deadlines on the monotonic clock, so later wall
 * clock changes do not move them. plan_identity_renewal samples both clocks and
 * plan_identity_renewal_at does the arithmetic on those samples: renewal falls two thirds into the
 * lifetime, expiry at its end. A wait or deadline that does not fit its range yields an Overflow
 * error rather than a wrapped value.
 */
#include "quorvan_enrollment/enrollment/renewal_plan.hpp"

#include <limits>

#include "quorvan_enrollment/enrollment/binding.hpp"

namespace quorvan::quorvan_enrollment {

using base::fail;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kEarlyAllowance = 300;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

MigrationError overflow() {
  return MigrationError::plain(MigrationError::Variant::Overflow);
}

// The wait from (s, n) until `point`, in nanoseconds, zero when it is not positive; none when it
// does not fit the monotonic clock's range.
std::optional<std::chrono::nanoseconds> wait_until(std::uint64_t point, std::uint64_t s,
                                                   std::uint32_t n) {
  if (point < s || (point == s && n > 0)) return std::chrono::nanoseconds(0);
  std::uint64_t whole = point - s;
  std::uint64_t fraction = 0;
  // The part of the second already gone is taken off: from 1500 s and 250,000,000 ns to 3000 s the
  // wait is 1499 s plus 750,000,000 ns.
  if (n > 0) {
    whole -= 1;
    fraction = kNanosPerSecond - n;
  }
  constexpr auto kRepMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Divides the limit rather than multiplying the wait, so the test itself cannot overflow; with
  // no fraction the most that fits is 9,223,372,036 seconds.
  if (whole > (kRepMax - fraction) / kNanosPerSecond) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(whole * kNanosPerSecond + fraction));
}

std::optional<MonotonicInstant> after(MonotonicInstant base_instant,
                                      std::chrono::nanoseconds wait) {
  // Compares with the room left above the base instant, since adding first could overflow the
  // clock.
  auto limit = MonotonicInstant::max() - base_instant;
  if (wait > std::chrono::duration_cast<std::chrono::nanoseconds>(limit)) return std::nullopt;
  return base_instant + std::chrono::duration_cast<MonotonicInstant::duration>(wait);
}

}  // namespace

Outcome<RenewalPlan> plan_identity_renewal_at(const Issued& issued, std::uint64_t s,
                                              std::uint32_t n, MonotonicInstant m) {
  if (!validate_enrollment_binding(issued.binding)) return fail(MigrationError::Binding);
  const std::uint64_t nb = issued.not_before;
  const std::uint64_t ea = issued.expires_at;
  // An identity whose start lies up to 300 seconds ahead still gets a plan.
  std::uint64_t horizon = s > kMax - kEarlyAllowance ? kMax : s + kEarlyAllowance;
  if (ea < nb || ea - nb == 0 || ea - nb > kIdentityLifetimeLimit || issued.schema != 1 ||
      all_zero(issued.leaf_sha256) || s >= ea || horizon < nb || n >= kNanosPerSecond) {
    return fail(MigrationError::Evidence);
  }
  std::uint64_t lifetime = ea - nb;
  // Rounds down: a window from 1000 to 4000 renews at 3000, and a lifetime of 100 seconds gives an
  // offset of 66.
  std::uint64_t offset = 2 * lifetime / 3;
  if (nb > kMax - offset) return fail(overflow());
  std::uint64_t renewal_point = nb + offset;
  auto renew_wait = wait_until(renewal_point, s, n);
  auto expiry_wait = wait_until(ea, s, n);
  if (!renew_wait || !expiry_wait) return fail(overflow());
  auto renew_at = after(m, *renew_wait);
  auto expires = after(m, *expiry_wait);
  if (!renew_at || !expires) return fail(overflow());
  return RenewalPlan{*renew_at, *expires, m, issued.leaf_sha256, nb, ea, renewal_point, 0, 0};
}

Outcome<RenewalPlan> plan_identity_renewal(const VerifiedIdentity& identity) {
  // Sampled before the wall clock, so a delay between the two reads makes the deadlines early
  // rather than late.
  auto monotonic = std::chrono::steady_clock::now();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return fail(MigrationError::Evidence);
  auto total = static_cast<std::uint64_t>(nanos);
  return plan_identity_renewal_at(identity.issued, total / kNanosPerSecond,
                                  static_cast<std::uint32_t>(total % kNanosPerSecond), monotonic);
}

}  // namespace quorvan::quorvan_enrollment
