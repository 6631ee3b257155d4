/*
 * Holds the configuration in force and replaces it when a newer envelope is accepted. At start the
 * state is built from the protected store; later commits verify an envelope, write it to the store
 * and only then switch the memory over. Views given to other code share an atomic sequence with
 * the state, so one store to it makes older views fail their currency check. Wall-clock time
 * decides whether a configuration is in its window, and the deadline is then kept on the monotonic
 * clock, where changes to the system time can't move it.
 */
#include "v1_data_plane/configuration/configuration_state.hpp"

#include <algorithm>
#include <limits>

#include "platform/clock.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_data_plane/configuration_frame.hpp"
#include "v1_data_plane/configuration/trust_anchor.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

// Tolerates a local clock up to 300 seconds behind the issuer's. It applies to the issue time
// only; expiry gets no allowance.
constexpr std::uint64_t kFutureAllowance = 300;
constexpr auto kStoreRetryPause = std::chrono::seconds(60);
constexpr std::uint32_t kCommitDeferredEvent = 18230;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Seconds the configuration stays usable from `now`, or none outside its window.
std::optional<std::uint64_t> remaining_lifetime(const Configuration& c, std::uint64_t now) {
  // The sum stops at the largest value instead of wrapping, since a wrapped sum would make valid
  // issue times look far too late.
  const std::uint64_t latest_issue =
      now > std::numeric_limits<std::uint64_t>::max() - kFutureAllowance
          ? std::numeric_limits<std::uint64_t>::max()
          : now + kFutureAllowance;
  if (c.issued_at > latest_issue || now >= c.expires_at) return std::nullopt;
  const std::uint64_t span = c.expires_at - c.issued_at;
  // An issue time ahead of the clock would otherwise grant more than the full lifetime. Issued at
  // 1200, expiring at 4800, with now at 1000: 3800 seconds remain until expiry, but the result is
  // the span of 3600.
  return std::min(span, c.expires_at - now);
}

// Divides the room left on the clock instead of multiplying the seconds, so the test itself can't
// overflow. With 9.5 seconds of room, 9 is accepted and 10 fails.
base::Result<MonotonicInstant> add_seconds(MonotonicInstant now, std::uint64_t seconds) {
  using Rep = MonotonicInstant::duration::rep;
  const auto room = MonotonicInstant::max() - now;
  const auto per_second =
      std::chrono::duration_cast<MonotonicInstant::duration>(std::chrono::seconds(1)).count();
  if (seconds > static_cast<std::uint64_t>(room.count() / per_second)) {
    return fail("configuration deadline overflow");
  }
  return now + MonotonicInstant::duration(static_cast<Rep>(seconds) * per_second);
}

}  // namespace

ServiceClocks ServiceClocks::production() {
  return {production_authority_text(), platform::unix_now_seconds,
          [] { return std::chrono::steady_clock::now(); }, open_gen2_configuration_store};
}

// The flag decides what happens outside the window: true gives a deadline of now, which counts as
// expired at once, and false gives an error. Start-up uses the first, commits the second.
base::Result<MonotonicInstant> configuration_expiry_instant(const Configuration& configuration,
                                                            std::uint64_t unix_now,
                                                            MonotonicInstant now_instant,
                                                            bool outside_window_is_due) {
  auto remaining = remaining_lifetime(configuration, unix_now);
  if (!remaining) {
    if (outside_window_is_due) return now_instant;
    return fail("configuration expiry");
  }
  // Zero can only come from equal issue and expiry times, since a time at or past expiry has
  // already been handled.
  if (*remaining == 0) return fail("configuration expiry");
  return add_seconds(now_instant, *remaining);
}

// Any failure returns before a state exists, so callers never get a partly built one.
base::Result<StableConfigurationState> create_stable_configuration_state(
    const std::filesystem::path& program_directory, const ServiceClocks& clocks) {
  auto authority = parse_authority_text(clocks.authority_text);
  if (!authority) return fail(authority.error());
  std::filesystem::path directory = program_directory;
  // A path with a trailing separator has an empty last component; its parent is the same directory
  // without the separator.
  if (!directory.has_filename()) directory = directory.parent_path();
  if (!ascii_equal_ignoring_case(directory.filename().string(), "Boundary")) {
    return fail("stable service must use the immutable Boundary layout");
  }
  auto store = clocks.open_store();
  if (!store) return fail(protected_input_refused(store.error()));
  auto unix_now = clocks.unix_now();
  if (!unix_now) return fail(unix_now.error());
  auto loaded = load_configuration_store(std::move(*store), *authority);
  if (!loaded) return fail(loaded.error());
  const Configuration copy = loaded->configuration.configuration;
  auto routing = check_approved_catalogue(copy);
  if (!routing) return fail(routing.error());
  const MonotonicInstant now = clocks.monotonic_now();
  // A stored configuration outside its window doesn't stop the start. Its deadline is now, so
  // ensure_configuration_current refuses it and the leases hold for nobody until a commit brings a
  // fresh one.
  auto expiry = configuration_expiry_instant(copy, *unix_now, now, true);
  if (!expiry) return fail(expiry.error());
  auto sequence = std::make_shared<std::atomic<std::uint64_t>>(copy.sequence);
  auto approvals = rebuild_game_approval_leases(copy, *expiry, {}, now);
  if (!approvals) return fail(approvals.error());
  // Has to come before the state is built, because the loaded store is moved into it there.
  auto current = std::make_shared<const VerifiedConfiguration>(loaded->configuration);
  StableConfigurationState state{std::move(*authority),
                                 ConfigurationPersistence{std::move(*loaded), std::nullopt},
                                 *expiry,
                                 std::move(current),
                                 std::move(sequence),
                                 std::move(*approvals),
                                 std::move(*routing)};
  return state;
}

// Tells four cases apart: stored, refused by the store, failed just now, and deferred because an
// earlier failure is too recent. The loaded store is kept between calls, so it is opened again
// only after a failure.
PersistOutcome persist_configuration_to_store(ConfigurationPersistence& persistence,
                                              std::string_view envelope,
                                              const VerifiedConfiguration& verified,
                                              std::uint64_t unix_now, MonotonicInstant now,
                                              const Authority& authority,
                                              const ServiceClocks& clocks) {
  if (persistence.retry_at) {
    // After a failure at second 100, a call at 130 returns deferred without touching the store,
    // and one at 160 tries again.
    if (now < *persistence.retry_at) return PersistOutcome::deferred;
    persistence.retry_at.reset();
    // What was loaded before the failure may no longer match the disk, so the retry reads the
    // store afresh.
    persistence.loaded.reset();
  }
  if (!persistence.loaded) {
    auto store = clocks.open_store();
    auto loaded = store ? load_configuration_store(std::move(*store), authority)
                        : base::Result<ConfigurationStoreState>(
                              base::fail(protected_input_refused(store.error())));
    if (!loaded) {
      persistence.retry_at = now + kStoreRetryPause;
      return PersistOutcome::failed;
    }
    persistence.loaded = std::move(*loaded);
  }
  // The same payload is already in the store, so a repeated commit succeeds without another write.
  if (persistence.loaded->configuration.payload_sha256 == verified.payload_sha256) {
    return PersistOutcome::stored;
  }
  auto changed = commit_configuration_to_store(*persistence.loaded, envelope, unix_now);
  if (!changed) {
    persistence.retry_at = now + kStoreRetryPause;
    return PersistOutcome::failed;
  }
  // False is a decision of the store and not an error, so no retry time is set for it.
  return *changed ? PersistOutcome::stored : PersistOutcome::refused;
}

// Fails for a view without a shared sequence, for one a later commit has replaced, and from the
// expiry instant on. A view made at sequence 41 fails once the shared value is 42, even if its own
// deadline is still ahead.
base::Status ensure_configuration_current(const ConfigurationView& view, MonotonicInstant now) {
  if (!view.current_sequence || view.current_sequence->load() != view.sequence ||
      !(now < view.expiry)) {
    return fail("configuration retired/expired");
  }
  return {};
}

// Only the targets and the family change. The copy shares the sequence and leases of the original,
// so it is retired together with it.
ConfigurationView retain_targets_of_family(const ConfigurationView& view, std::uint8_t family) {
  ConfigurationView out = view;
  out.family = family;
  out.targets.clear();
  for (const Target& t : view.targets) {
    if (target_family(t) == family) out.targets.push_back(t);
  }
  return out;
}

// Steps that can fail come first and the assignments last, so an early return leaves state and
// view as they were. Unchanged covers a refused envelope and a store that can't be written yet;
// errors are kept for clock, deadline, lease and store conflicts.
base::Result<CommitOutcome> commit_approved_configuration(StableConfigurationState& stable,
                                                          ConfigurationView& view,
                                                          std::string_view envelope,
                                                          const ServiceClocks& clocks,
                                                          const EventWarning& warn) {
  auto unix_now = clocks.unix_now();
  if (!unix_now) return fail(unix_now.error());
  auto accepted =
      accept_approved_configuration(envelope, stable.authority, *unix_now, stable.current.get());
  if (!accepted) return CommitOutcome::Unchanged;
  auto routing = check_approved_catalogue(accepted->configuration);
  if (!routing) return CommitOutcome::Unchanged;
  const MonotonicInstant now = clocks.monotonic_now();
  auto expiry = configuration_expiry_instant(accepted->configuration, *unix_now, now, false);
  if (!expiry) return fail(expiry.error());

  switch (persist_configuration_to_store(stable.persistence, envelope, *accepted, *unix_now, now,
                                         stable.authority, clocks)) {
    case PersistOutcome::stored:
      break;
    // Only a real attempt warns. The deferred calls in between stay silent, which limits the log
    // to one entry per retry.
    case PersistOutcome::failed:
      warn(kCommitDeferredEvent,
           "Gen2 configuration commit deferred sequence=" +
               std::to_string(accepted->configuration.sequence) +
               " retry_s=60 pid=" + std::to_string(platform::current_process_id()));
      return CommitOutcome::Unchanged;
    case PersistOutcome::deferred:
      return CommitOutcome::Unchanged;
    case PersistOutcome::refused:
      return fail("configuration changed before commit");
  }

  // Comes after the store write because it extends and revokes leases that others already hold,
  // which a failed write could not undo.
  auto approvals =
      rebuild_game_approval_leases(accepted->configuration, *expiry, stable.approvals, now);
  if (!approvals) return fail(approvals.error());

  stable.approvals = std::move(*approvals);
  // From here on, views with another sequence fail their check.
  stable.current_sequence->exchange(accepted->configuration.sequence);
  // Empties the accepted value, so its sequence is read above, and the view takes its own from the
  // new current configuration.
  stable.current = std::make_shared<const VerifiedConfiguration>(std::move(*accepted));
  stable.expiry = *expiry;
  stable.routing = *routing;

  view.family = routing->family;
  view.targets = routing->targets;
  view.configuration = stable.current;
  view.sequence = stable.current->configuration.sequence;
  view.current_sequence = stable.current_sequence;
  view.expiry = *expiry;
  view.approvals = stable.approvals;
  return CommitOutcome::Changed;
}

}  // namespace quorvan::v1_data_plane
