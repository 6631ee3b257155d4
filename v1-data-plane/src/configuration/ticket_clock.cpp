/*
 * Estimates the control plane's time and decides whether a ticket is valid at that time. Each
 * sample ties a server time to a monotonic instant, and an estimate ages the best sample into an
 * interval from earliest to latest that widens as time passes. When no sample is usable, the local
 * wall clock takes its place. Samples come from direct responses, which fill one primary place, or
 * from another process's export, which lives as long as its guard. Time sources are read before
 * the mutex is taken, so a sample may be stored between the two.
 */
#include "v1_data_plane/configuration/ticket_clock.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/clock.hpp"

namespace quorvan::v1_data_plane {

namespace {

using std::chrono::nanoseconds;
// Wide enough to hold sums and differences of signed and unsigned 64-bit values without overflow.
__extension__ typedef __int128 Wide;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// These two limits decide when a sample stops being usable: more than 15 minutes old, or uncertain
// by more than 30 seconds. A value exactly at the limit still counts.
constexpr std::uint64_t kMaxAgeMs = 900'000;
constexpr std::uint64_t kMaxUncertaintyMs = 30'000;
constexpr std::int64_t kSuspendJumpMs = 1000;

// Compares with the room left below the maximum, because testing a + b itself would come too late:
// the sum would already have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMaxU64 / b ? kMaxU64 : a * b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Rounds up without forming a + b - 1, which could overflow; 7 by 2 gives 4. The divisor must not
// be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Whole milliseconds of a non-negative duration and whether a part of one is left over.
struct SplitMs {
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;  // 1 when a sub-millisecond part exists
  std::uint64_t rounded_up() const { return sat_add(whole, fraction); }
};

SplitMs split_ms(nanoseconds d) {
  // Negative durations become zero. 2,500,000 ns gives whole 2 and fraction 1, so rounded_up is 3:
  // time estimates add the whole part, while ages and error bounds use the rounded one.
  const auto ns = static_cast<std::uint64_t>(std::max<nanoseconds::rep>(d.count(), 0));
  return {ns / 1'000'000, ns % 1'000'000 != 0 ? 1u : 0u};
}

// 500 parts per million of u milliseconds, rounded up.
std::uint64_t drift(std::uint64_t u) { return ceil_div(sat_mul(u, 500), 1'000'000); }

std::int64_t clamp_i64(Wide v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp<Wide>(v, lo, hi));
}

// The interval has no width here, so the wall clock is judged as if it were exact.
TicketClockEstimate local_clock(std::uint64_t wall_ms) {
  TicketClockEstimate e;
  e.reference = ClockReference::local_clock;
  e.earliest = wall_ms;
  e.latest = wall_ms;
  return e;
}

const char* reference_word(ClockReference r) {
  return r == ClockReference::control_plane ? "control_plane" : "local_clock";
}

const char* category_word(ValidityCategory c) {
  switch (c) {
    case ValidityCategory::not_yet_valid: return "not_yet_valid";
    case ValidityCategory::expired: return "expired";
    case ValidityCategory::uncertain: return "uncertain";
  }
  // Reached only by a value outside the enumerators.
  return "uncertain";
}

ValidityRefusal refusal_of(ValidityCategory category, std::uint64_t ms,
                           const TicketClockEstimate& e) {
  // Seconds are rounded up, so being off by 1 ms is reported as 1 second. Zero appears only for an
  // expiry that is met exactly.
  return ValidityRefusal{category,    ceil_div(ms, 1000), e.reference,
                         e.offset_ms, e.uncertainty_ms,   e.age_ms};
}

class SystemSources final : public TicketTimeSources {
 public:
  MonotonicInstant monotonic_now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t wall_unix_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before the Unix epoch reads as zero instead of wrapping to a huge value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  std::optional<std::int64_t> interrupt_time_ms() const override {
    return platform::interrupt_time_ms();
  }
};

}  // namespace

const TicketTimeSources& system_ticket_time_sources() {
  // Created on first use and kept until the program ends, so a TicketClock may hold the reference.
  static const SystemSources sources;
  return sources;
}

// Tests the whole interval, not its middle: a ticket is refused outright only if it is invalid at
// every point of the interval, and accepted only if it is valid at every point with the margins
// below. What lies between is uncertain.
TicketTimeOutcome classify_ticket_time(const api_types::V1RouteClaims& claims,
                                       const TicketClockEstimate& estimate) {
  const std::uint64_t issued = sat_mul(claims.issued_at, 1000);
  const std::uint64_t expires = sat_mul(claims.expires_at, 1000);
  const std::uint64_t earliest = estimate.earliest;
  const std::uint64_t latest = estimate.latest;
  // Even the earliest possible time has reached the expiry. Equality counts as expired and reports
  // 0 seconds.
  if (earliest >= expires) {
    return refusal_of(ValidityCategory::expired, earliest - expires, estimate);
  }
  // Tickets may start up to 30 seconds ahead. With an issue time of 1,000,000 ms, a latest time of
  // 969,999 is refused as not yet valid, and 970,000 passes this test.
  const std::uint64_t latest_start = sat_add(latest, 30'000);
  if (latest_start < issued) {
    return refusal_of(ValidityCategory::not_yet_valid, issued - latest_start, estimate);
  }
  // More than 10 seconds must remain at the latest possible time. With expiry at 1,000,000 ms, a
  // latest time of 990,000 is 1 ms short and uncertain; 989,999 is enough.
  const std::uint64_t short_of_end = sat_sub(sat_add(latest, 10'001), expires);
  // The earliest time must reach the 30-second allowance too. For an issue time of 1,000,000 ms,
  // an interval from 965,000 to 975,000 passes the test above but falls 5,000 ms short here.
  const std::uint64_t short_of_start = sat_sub(issued, sat_add(earliest, 30'000));
  const std::uint64_t s = std::max(short_of_end, short_of_start);
  if (s > 0) return refusal_of(ValidityCategory::uncertain, s, estimate);
  // The subtraction cannot wrap, because a latest time beyond the expiry would have made `s`
  // positive. In the case of 989,999 the 10,001 ms left become 10 whole seconds.
  return TicketAccepted{(expires - latest) / 1000, estimate};
}

std::optional<std::uint64_t> parse_date_header(std::string_view t) {
  // The exact length comes first because everything below reads fixed positions.
  if (t.size() != 29) return std::nullopt;
  if (t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25, 4) != " GMT") {
    return std::nullopt;
  }
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    return v;
  };
  const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2),
             minute = digits(20, 2), second = digits(23, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto* month_it = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  if (month_it == kMonths.end()) return std::nullopt;
  const auto month = static_cast<unsigned>(month_it - kMonths.begin()) + 1;
  // Second 60 is allowed for a leap second; the sum at the end makes it equal to the first second
  // of the next minute.
  if (*year < 1970 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  const unsigned month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Must come before the conversion to sys_days, which would carry an excess day over into the
  // next month instead of refusing it.
  if (*day < 1 || *day > month_days) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*year)),
                                        std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  const std::chrono::sys_days days{ymd};
  static constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                                "Thu", "Fri", "Sat"};
  // The weekday name has to agree with the date. The table starts with Sunday because c_encoding
  // numbers Sunday as 0.
  if (kWeekdays[std::chrono::weekday(days).c_encoding()] != t.substr(0, 3)) return std::nullopt;
  const auto unix_days = static_cast<std::uint64_t>(days.time_since_epoch().count());
  // Gives Unix seconds: 01:01:01 on the first day of the epoch is 3600 + 60 + 1 = 3661.
  return unix_days * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

// ---- The clock --------------------------------------------------------------------------------

TicketClock::TicketClock(const TicketTimeSources& sources)
    : sources_(sources), base_(sources.monotonic_now()) {}

std::int64_t TicketClock::ms_since_base(MonotonicInstant instant) const {
  // Rounds down on both sides of the base, so half a millisecond before it is -1 and not 0.
  return std::chrono::floor<std::chrono::milliseconds>(instant - base_).count();
}

// Gives the lead of the interrupt clock over the monotonic one, which stays nearly constant while
// both run. With 500,000 ms on the first and 20,000 ms since base on the second it is 480,000. A
// missing or zero interrupt time means no reference.
std::optional<std::int64_t> TicketClock::suspend_reference_now() const {
  const auto interrupt = sources_.interrupt_time_ms();
  if (!interrupt || *interrupt == 0) return std::nullopt;
  return *interrupt - ms_since_base(sources_.monotonic_now());
}

namespace {

// If the lead grew by more than 1000 ms since the sample was taken, the monotonic clock missed
// time and the sample can no longer be aged correctly. When either reading is missing the answer
// is false, and the sample stays in use.
bool lived_through_suspend(const TimeSample& s, std::optional<std::int64_t> reference_now) {
  return s.suspend_reference_available && reference_now &&
         static_cast<Wide>(*reference_now) - s.suspend_reference > kSuspendJumpMs;
}

}  // namespace

// Decides whether candidate `c` should replace `b`. It should when `b` has become unusable by the
// instant of `c`, through a suspend, its age or its uncertainty, or when `c` is clearly newer.
bool TicketClock::is_better(const TimeSample& c, const TimeSample& b,
                            std::optional<std::int64_t> reference_now) const {
  const auto d = std::max(b.instant, c.instant) - b.instant;
  if (lived_through_suspend(b, reference_now)) return true;
  const SplitMs m = split_ms(d);
  if (sat_add(b.age_ms, m.rounded_up()) > kMaxAgeMs) return true;
  if (sat_add(sat_add(b.uncertainty_ms, drift(m.rounded_up())), m.fraction) > kMaxUncertaintyMs) {
    return true;
  }
  // Subtracting the age gives the moment the time was first obtained, so an adopted sample that
  // arrived late is not taken for a fresh one.
  const Wide c_taken = static_cast<Wide>(ms_since_base(c.instant)) - c.age_ms;
  const Wide b_taken = static_cast<Wide>(ms_since_base(b.instant)) - b.age_ms;
  // The 250 ms margin keeps near-equal samples from replacing each other. If `b` was taken at
  // 10,000, a candidate taken at 10,250 loses and one at 10,251 wins.
  return c_taken > b_taken + 250;
}

// Needs mutex_ held, as the name says. The primary sample is the starting point and adopted ones
// follow in order of arrival, so among near-equal samples the earlier in that order stays.
std::optional<TimeSample> TicketClock::best_sample_locked(
    std::optional<std::int64_t> reference_now) const {
  std::optional<TimeSample> best = primary_;
  for (const auto& [id, sample] : adopted_) {
    if (!best || is_better(sample, *best, reference_now)) best = sample;
  }
  return best;
}

TicketClockEstimate TicketClock::estimate_locked(MonotonicInstant now, std::uint64_t wall_ms,
                                                 std::optional<std::int64_t> reference_now) const {
  const auto best = best_sample_locked(reference_now);
  // `now` was read before the lock, so another thread may have stored a sample with a later
  // instant. That sample cannot be aged backwards, and this reading uses the local clock.
  if (!best || best->instant > now) return local_clock(wall_ms);
  if (lived_through_suspend(*best, reference_now)) return local_clock(wall_ms);
  const SplitMs elapsed = split_ms(now - best->instant);
  const std::uint64_t u = elapsed.rounded_up();
  const std::uint64_t age = sat_add(best->age_ms, u);
  if (age > kMaxAgeMs) return local_clock(wall_ms);
  // Adds 500 ppm of drift and the cut-off fraction. A sample uncertain by 600 ms and 10,000.5 ms
  // old gets 600 + 6 + 1 = 607, while its server time moves on by 10,000.
  const std::uint64_t uncertainty = sat_add(sat_add(best->uncertainty_ms, drift(u)), elapsed.fraction);
  if (uncertainty > kMaxUncertaintyMs) return local_clock(wall_ms);
  const std::uint64_t estimate = sat_add(best->server_ms, elapsed.whole);
  TicketClockEstimate e;
  e.reference = ClockReference::control_plane;
  // Positive when the local wall clock is behind the control plane.
  e.offset_ms = clamp_i64(static_cast<Wide>(estimate) - static_cast<Wide>(wall_ms));
  e.uncertainty_ms = uncertainty;
  e.age_ms = age;
  // With server time 5,000,000 in that example the estimate is 5,010,000, and the interval runs
  // from 5,009,393 to 5,010,607.
  e.earliest = sat_sub(estimate, uncertainty);
  e.latest = sat_add(estimate, uncertainty);
  return e;
}

TicketClockEstimate TicketClock::read() const {
  const auto now = sources_.monotonic_now();
  const auto wall = sources_.wall_unix_ms();
  const auto reference = suspend_reference_now();
  std::lock_guard lock(mutex_);
  return estimate_locked(now, wall, reference);
}

// Ages the best sample as estimate_locked does, but returns nothing where that would use the local
// clock, so local time is not exported as control plane time.
std::optional<api_types::V1ServerTime> TicketClock::export_control_plane_time(
    MonotonicInstant now) const {
  api_types::V1ServerTime time;
  {
    const auto reference = suspend_reference_now();
    std::lock_guard lock(mutex_);
    const auto best = best_sample_locked(reference);
    if (!best || lived_through_suspend(*best, reference) || now < best->instant) {
      return std::nullopt;
    }
    const SplitMs elapsed = split_ms(now - best->instant);
    const std::uint64_t u = elapsed.rounded_up();
    const std::uint64_t age = sat_add(best->age_ms, u);
    if (age > kMaxAgeMs) return std::nullopt;
    const std::uint64_t uncertainty =
        sat_add(sat_add(best->uncertainty_ms, drift(u)), elapsed.fraction);
    if (uncertainty > kMaxUncertaintyMs) return std::nullopt;
    time.unix_ms = sat_add(best->server_ms, elapsed.whole);
    time.uncertainty_ms = uncertainty;
    time.sample_age_ms = age;
  }
  // The boot clock is read again outside the lock: the route service ages the value by its own
  // boot clock from this reading.
  const auto offset = suspend_reference_now();
  if (!offset) return std::nullopt;
  // Adding the lead to the time since base gives the interrupt clock's value at `now`, the instant
  // for which unix_ms was computed, and not at this later moment.
  const Wide boot = static_cast<Wide>(ms_since_base(now)) + *offset;
  if (boot < 0) return std::nullopt;
  time.exported_boot_ms = static_cast<std::uint64_t>(std::min<Wide>(boot, kMaxU64));
  return time;
}

void TicketClock::record_control_plane_time(std::uint64_t server_seconds, MonotonicInstant sent_at,
                                            MonotonicInstant received_at) {
  if (received_at < sent_at) return;
  // The server gives whole seconds, so the true time at receipt lies up to 1000 ms plus the round
  // trip above the stated second. `g` is the width of that range.
  const std::uint64_t g = sat_add(split_ms(received_at - sent_at).rounded_up(), 1000);
  TimeSample sample;
  sample.instant = received_at;
  // Takes the middle of the range. For second 100 and a round trip of 201 ms, `g` is 1201, the
  // time is 100,600 and the uncertainty 601, which covers 100,000 to 101,201.
  sample.server_ms = sat_add(sat_mul(server_seconds, 1000), g / 2);
  sample.uncertainty_ms = ceil_div(g, 2);
  const auto reference = suspend_reference_now();
  sample.suspend_reference_available = reference.has_value();
  sample.suspend_reference = reference.value_or(0);
  if (sample.uncertainty_ms > kMaxUncertaintyMs) return;
  std::lock_guard lock(mutex_);
  const auto best = best_sample_locked(reference);
  // The comparison includes adopted samples, so a direct sample is dropped if an adopted one is
  // about as new and still usable.
  if (!best || is_better(sample, *best, reference)) primary_ = sample;
}

// Compares a server time with the current estimate and stores nothing. Without a usable sample
// there is nothing to contradict it, so the answer is true with 0.
std::pair<bool, std::int64_t> TicketClock::check_control_plane_time(
    std::uint64_t server_seconds, MonotonicInstant sent_at, MonotonicInstant received_at) const {
  if (received_at < sent_at) return {false, 0};
  const std::uint64_t low = sat_mul(server_seconds, 1000);
  const std::uint64_t high = sat_add(sat_add(low, 1000), split_ms(received_at - sent_at).rounded_up());
  const auto reference = suspend_reference_now();
  std::lock_guard lock(mutex_);
  const auto best = best_sample_locked(reference);
  if (!best || best->instant > received_at || lived_through_suspend(*best, reference)) {
    return {true, 0};
  }
  const SplitMs elapsed = split_ms(received_at - best->instant);
  const std::uint64_t u = elapsed.rounded_up();
  if (sat_add(best->age_ms, u) > kMaxAgeMs) return {true, 0};
  const std::uint64_t h = sat_add(sat_add(best->uncertainty_ms, drift(u)), elapsed.fraction);
  if (h > kMaxUncertaintyMs) return {true, 0};
  const std::uint64_t estimate = sat_add(best->server_ms, elapsed.whole);
  const bool reaches_low = sat_add(estimate, h) >= low;
  // Consistent means that the two ranges overlap, and touching is enough. For a server range of
  // 100,000 to 101,200 and an uncertainty of 600, an estimate of 101,800 agrees and 101,900 does
  // not.
  const bool consistent = reaches_low && high >= sat_sub(estimate, h);
  const Wide second = reaches_low ? static_cast<Wide>(estimate) - h : static_cast<Wide>(estimate);
  return {consistent, clamp_i64(second)};
}

// Stores a time exported by another process after adding its time in transit, measured on the
// interrupt clock. An empty result means that nothing was stored; otherwise the sample stays until
// the guard goes or clear runs.
std::optional<AdoptedSampleGuard> TicketClock::adopt_exported_server_time(
    const api_types::V1ServerTime& time, MonotonicInstant received_at) {
  const auto reference = suspend_reference_now();
  if (!reference || !time.sample_age_ms || !time.exported_boot_ms) return std::nullopt;
  // `g` is the transit time: the interrupt clock at received_at minus its value at export.
  const Wide g = static_cast<Wide>(*reference) + ms_since_base(received_at) -
                 static_cast<Wide>(*time.exported_boot_ms);
  // Each measurement is given a tolerance of 250 ms, so a slightly negative transit is accepted
  // but a larger one is not.
  if (g < -250) return std::nullopt;
  const Wide age_wide = static_cast<Wide>(*time.sample_age_ms) + g + 250;
  if (age_wide > static_cast<Wide>(kMaxU64)) return std::nullopt;
  // The true transit lies between g - 250, but not below 0, and g + 250; `mid` and `half` are that
  // range's middle and half width. For g = 1000 they are 1000 and 250, and for g = 100 they are
  // 175 and 175, covering 0 to 350.
  const Wide upper = std::max<Wide>(g, 250);
  const Wide mid = (upper + g) / 2;                   // both terms >= 0 here, so this floors
  const Wide half = (g - upper + 500 + 1) / 2;        // ceil of a value >= 0
  const auto spread = static_cast<std::uint64_t>(std::min<Wide>(g + 250, kMaxU64));
  const std::uint64_t uncertainty =
      sat_add(sat_add(static_cast<std::uint64_t>(half), time.uncertainty_ms), drift(spread));
  const std::uint64_t server_ms =
      sat_add(time.unix_ms, static_cast<std::uint64_t>(std::min<Wide>(mid, kMaxU64)));

  TimeSample sample;
  const auto again = suspend_reference_now();
  sample.suspend_reference_available = again.has_value();
  sample.suspend_reference = again.value_or(0);
  sample.instant = received_at;
  sample.server_ms = server_ms;
  sample.uncertainty_ms = uncertainty;
  sample.age_ms = static_cast<std::uint64_t>(age_wide);

  std::lock_guard lock(mutex_);
  if (sample.age_ms > kMaxAgeMs || sample.server_ms == 0 || sample.uncertainty_ms > kMaxUncertaintyMs) {
    return std::nullopt;
  }
  const auto best = best_sample_locked(again);
  if (best && !is_better(sample, *best, again)) return std::nullopt;
  // Ids keep counting across clear, and the generation is stored with them in the guard. The guard
  // also points back to this clock, so the clock must outlive it.
  const std::uint64_t id = next_adopted_id_++;
  adopted_.emplace_back(id, sample);
  return AdoptedSampleGuard(this, sample, id, generation_);
}

void TicketClock::release_adopted(std::uint64_t id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A guard from before a clear has nothing left to remove, since clear has already emptied the
  // list.
  if (generation != generation_) return;
  std::erase_if(adopted_, [id](const auto& entry) { return entry.first == id; });
}

// Forgets the samples but keeps the refusal count and the last records, which describe tickets and
// not time.
void TicketClock::clear() {
  std::lock_guard lock(mutex_);
  primary_.reset();
  adopted_.clear();
  ++generation_;
}

TicketTimeOutcome TicketClock::check_ticket_time(const api_types::V1RouteClaims& claims,
                                                 std::string_view stage) {
  // read takes the mutex and gives it back. No lock may be held at this point or at the refusal
  // call below, because both lock it themselves.
  auto outcome = classify_ticket_time(claims, read());
  if (const auto* refusal = std::get_if<ValidityRefusal>(&outcome)) {
    record_ticket_refusal(stage, *refusal);
    return outcome;
  }
  const auto& accepted = std::get<TicketAccepted>(outcome);
  const std::uint64_t at = sources_.wall_unix_ms() / 1000;
  std::lock_guard lock(mutex_);
  last_accepted_ = Record{std::string(stage), {}, accepted.remaining_secs,
                          accepted.estimate.reference, at};
  return outcome;
}

void TicketClock::record_ticket_refusal(std::string_view stage, const ValidityRefusal& refusal) {
  const std::uint64_t at = sources_.wall_unix_ms() / 1000;
  std::lock_guard lock(mutex_);
  // Stops at the maximum instead of starting again from zero.
  refusals_ = sat_add(refusals_, 1);
  last_refusal_ = Record{std::string(stage), category_word(refusal.category), refusal.seconds,
                         refusal.reference, at};
}

api_types::V1TicketTimeStatus TicketClock::report_status() const {
  // Must come before the lock below, since read takes the same mutex. The estimate and the
  // counters can therefore be from slightly different moments.
  const auto estimate = read();
  api_types::V1TicketTimeStatus status;
  status.reference = reference_word(estimate.reference);
  // Offset, uncertainty and age are filled in only for a control plane reference; on the local
  // clock there is nothing to measure them against.
  if (estimate.reference == ClockReference::control_plane) {
    status.local_clock_offset_ms = estimate.offset_ms;
    status.uncertainty_ms = estimate.uncertainty_ms;
    status.reference_age_ms = estimate.age_ms;
  }
  std::lock_guard lock(mutex_);
  status.refusals = refusals_;
  if (last_refusal_) {
    status.last_refusal = api_types::V1TicketTimeRefusal{
        last_refusal_->stage, last_refusal_->category, last_refusal_->seconds,
        reference_word(last_refusal_->reference), last_refusal_->at_local_unix};
  }
  if (last_accepted_) {
    status.last_accepted = api_types::V1TicketTimeAccepted{
        last_accepted_->stage, last_accepted_->seconds, reference_word(last_accepted_->reference),
        last_accepted_->at_local_unix};
  }
  return status;
}

// ---- Guards -----------------------------------------------------------------------------------

AdoptedSampleGuard::AdoptedSampleGuard(AdoptedSampleGuard&& other) noexcept
    : clock_(std::exchange(other.clock_, nullptr)),
      sample_(other.sample_),
      id_(other.id_),
      generation_(other.generation_) {}

AdoptedSampleGuard& AdoptedSampleGuard::operator=(AdoptedSampleGuard&& other) noexcept {
  // Without this test, assigning a guard to itself would release its own sample.
  if (this != &other) {
    // The sample held so far is given back first; overwriting the id would leave it in the clock
    // with no guard to remove it.
    release();
    clock_ = std::exchange(other.clock_, nullptr);
    sample_ = other.sample_;
    id_ = other.id_;
    generation_ = other.generation_;
  }
  return *this;
}

AdoptedSampleGuard::~AdoptedSampleGuard() { release(); }

void AdoptedSampleGuard::release() {
  // The pointer is cleared before the call, so a second release, or the destructor of a moved-from
  // guard, does nothing.
  if (clock_ != nullptr) std::exchange(clock_, nullptr)->release_adopted(id_, generation_);
}

}  // namespace quorvan::v1_data_plane
