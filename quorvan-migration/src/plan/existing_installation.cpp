/*
 * Finds out what an earlier run left on the machine and turns it into one decision: install,
 * resume, replace or refuse. Observation and judgement are separate: observe() walks the store
 * folder and the service manager and returns one variant alternative, and
 * classify_existing_installation() maps that value and the candidate digest to a decision without
 * touching the system. assess_existing_installation() joins the two. The order of probes carries
 * meaning, because each answer relies on what the earlier steps ruled out. Probe errors travel as
 * MigrationError until observe_existing_installation() folds them into the Unobservable
 * alternative.
 */
#include "quorvan_migration/plan/existing_installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
namespace r = platform::service_rights;
namespace svc = platform::service;
using base::fail;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

// Both limits come to 8,388,608 bytes and are passed to read_file as the cap for their record.
constexpr std::uint64_t kReservationLimit = 8 * 1024 * 1024;
constexpr std::uint64_t kAbandonIntentLimit = 8 * 1024 * 1024;
// The step markers, in the order they are looked for.
constexpr std::string_view kStepMarkers[] = {kDriverNativeMarker, kDriverIntentMarker,
                                             kDriverOutcomeMarker, kVerifierIntentMarker,
                                             kInitialStateMarker};

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  // An array of length zero would also count as all zero, since all_of is true for an empty range.
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

existing::Refused refused(std::string_view word) { return existing::Refused{word}; }

// The ladder; an error on the way is the observation's own failure.
base::Result<ExistingInstallation, MigrationError> observe() {
  auto data = program_data_directory();
  if (!data) return fail(data.error());
  const fs::path product = *data / kProductFolder;
  const fs::path store = product / kStoreFolder;
  // Probed early but judged late: Gen2 state matters only when the store, the ready file or the
  // reservation turns out to be missing.
  auto gen2 = probe_path_presence(product / "Gen2");
  if (!gen2) return fail(gen2.error());
  // The handle asks for create and enumerate rights as well as connect, so a caller denied one of
  // them gets a failed observation even on a machine with nothing installed.
  auto manager = ServiceApi::open_sc_manager(r::kManagerConnect | r::kManagerCreateService |
                                             r::kManagerEnumerateService);
  if (!manager) return fail(MigrationError::native("OpenSCManagerW", manager.error().code));
  auto resume = probe_service_exists(*manager, kInstallResumeServiceName);
  if (!resume) return fail(resume.error());

  auto store_present = probe_path_presence(store);
  if (!store_present) return fail(store_present.error());
  // With no store folder, the Gen2 path and the resume service are the only traces left to look
  // at. Either one gives a refusal; only when both are missing is the answer Absent.
  if (!*store_present) {
    if (*gen2 || *resume) return ExistingInstallation{refused("gen2_state_without_installer_state")};
    return ExistingInstallation{existing::Absent{}};
  }
  auto anchor = probe_path_presence(store / kAnchorFile);
  if (!anchor) return fail(anchor.error());
  auto ready = probe_path_presence(store / kReadyFile);
  if (!ready) return fail(ready.error());
  // Both files must exist before a committed open is tried. This comes ahead of the service check
  // below, so a committed installation whose recovery service is running is still reported as
  // Committed.
  if (*ready && *anchor) {
    // Its own error is dropped: a store that does not open as committed is judged below.
    if (auto committed = open_protected_install_store(); committed) {
      return ExistingInstallation{existing::Committed{committed->binding().candidate}};
    }
  }
  // The abandon intent, the reservation and the journal are judged only after all three services
  // were found stopped or unregistered. The first active one ends the walk.
  for (std::string_view name :
       {kInstallResumeServiceName, kRecoveryServiceName, kAdmissionReclaimName}) {
    auto active = service_is_active(*manager, name);
    if (!active) return fail(active.error());
    if (*active) return ExistingInstallation{existing::ServicesActive{}};
  }
  {
    // Opened before the intent is probed, so a store folder that cannot be opened as protected
    // fails the observation even when no abandon intent exists.
    auto directory = open_protected_store_directory();
    if (!directory) return fail(directory.error());
    auto present = probe_path_presence(store / kAbandonIntentFile);
    if (!present) return fail(present.error());
    // An abandon intent outranks the reservation and the journal. If it cannot be read or decoded,
    // the result is a refusal with its own word, not a failed observation.
    if (*present) {
      auto read = directory->read_file(kAbandonIntentFile, kAbandonIntentLimit);
      if (!read) return ExistingInstallation{refused("abandon_intent_unrecognised")};
      auto intent = decode_abandon_intent(std::string_view(
          reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()));
      if (!intent) return ExistingInstallation{refused("abandon_intent_unrecognised")};
      return ExistingInstallation{existing::Abandoning{intent->candidate, intent->kind}};
    }
  }
  // A missing reservation is an empty optional and the walk goes on; a failure to read or accept
  // an existing one is a refusal.
  auto reservation = read_install_reservation(store);
  if (!reservation) return ExistingInstallation{refused("reservation_unrecognised")};
  // Three values: 2 means there is no reservation to compare, 1 that its owner is the session's
  // SID, 0 that it is someone else's. The SID is looked up only when there is something to
  // compare.
  std::uint8_t owner = 2;
  if (*reservation) {
    auto own = session_owner_sid();
    if (!own) return fail(own.error());
    owner = own.value() == (*reservation)->owner ? 1 : 0;
  }
  // Reached with a ready file only when the store did not open as committed, so the journal's last
  // state has to say how far the installation got.
  if (*ready) {
    if (!*anchor) return ExistingInstallation{refused("storage_ready_without_anchor")};
    auto opened = open_install_store_anchor_read_only();
    if (!opened) return ExistingInstallation{refused("existing_installation_unreadable")};
    const SlotPairState& slots = opened->slots();
    // A poisoned or pending ledger gives no tail to rely on. It becomes a failed observation,
    // which the assessment reports as unobservable.
    if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
      return fail(MigrationError::Persistence);
    }
    // A failed probe is kept as the value 2 and does not end the walk. Classification resumes only
    // on 0, so an unknown marker state blocks resuming just as a found marker (1) does.
    auto driver = probe_public_driver_markers(*opened);
    const std::uint8_t driver_intent = !driver ? 2 : (*driver ? 1 : 0);
    const Journal& journal = slots.ledger.tail;
    // 0 is no removal in the journal, 1 a removal still under way, 2 one whose retirement is
    // complete.
    const std::uint8_t removal =
        !journal.removal ? 0 : (removal_retirement_complete(*journal.removal) ? 2 : 1);
    return ExistingInstallation{existing::Stored{journal.candidate, journal.phase, owner, removal,
                                                 driver_intent,
                                                 journal.origin == JournalOrigin::fresh}};
  }
  // Neither ready file nor reservation: a leftover anchor, Gen2 state, resume service or resume
  // intent is refused as state nobody claims. A store folder without these counts as no
  // installation.
  if (!*reservation) {
    if (*anchor) return ExistingInstallation{refused("anchor_without_reservation")};
    auto intent = probe_path_presence(store / kResumeIntentFile);
    if (!intent) return fail(intent.error());
    if (*gen2 || *resume || *intent) {
      return ExistingInstallation{refused("gen2_state_without_reservation")};
    }
    return ExistingInstallation{existing::Absent{}};
  }
  // The loop does not stop at the first marker found, so a probe that fails on a later marker
  // still fails the whole observation.
  bool markers = false;
  for (std::string_view marker : kStepMarkers) {
    auto present = probe_path_presence(store / marker);
    if (!present) return fail(present.error());
    markers = markers || *present;
  }
  // Built once, ahead of the tests below, so that each branch that finds more than a bare
  // reservation returns the same facts.
  const existing::Reserved reserved{(*reservation)->candidate, (*reservation)->transaction,
                                    owner == 1, *anchor, markers};
  // One sign of progress is enough, and later probes are skipped once it is found. With Gen2
  // present, for example, an unreadable resume intent cannot turn the answer into a failure.
  if (*gen2 || *anchor || *resume) return ExistingInstallation{reserved};
  auto intent = probe_path_presence(store / kResumeIntentFile);
  if (!intent) return fail(intent.error());
  if (*intent) return ExistingInstallation{reserved};
  auto binding = probe_path_presence(store / kResumeBindingMarker);
  if (!binding) return fail(binding.error());
  if (*binding || markers) return ExistingInstallation{reserved};
  // Carries neither candidate nor owner, so classification answers ResumeCurrent without comparing
  // them.
  return ExistingInstallation{existing::ReservedOnly{}};
}

InstallationDecision decision(DecisionKind kind) { return {kind, {}, {}}; }
// The replaceable kind has meaning only beside DecisionKind::Replaceable; the other helpers leave
// it value-initialised, so readers must test the decision kind first.
InstallationDecision replaceable(ReplaceableKind kind) {
  return {DecisionKind::Replaceable, kind, {}};
}
InstallationDecision refusal(std::string_view word) {
  return {DecisionKind::Refused, {}, word};
}

}  // namespace

// The native drain's retirement takes precedence. If it exists but is unfinished the answer is
// false, even when the pre-driver retirement is complete; with neither recorded the answer is also
// false.
bool removal_retirement_complete(const RemovalIntent& removal) {
  const Retirement* retirement = nullptr;
  if (removal.native_drain && removal.native_drain->retirement) {
    retirement = &*removal.native_drain->retirement;
  } else if (removal.pre_driver_retirement) {
    retirement = &removal.pre_driver_retirement->retirement;
  }
  return retirement != nullptr && retirement->stage == RetirementStage::complete;
}

// Three outcomes are not errors: a missing file gives the default state, a non-regular or too long
// one gives unsuitable, and only present carries bytes. The buffer is allocated at limit + 1 bytes
// whatever the file's size, so callers should keep the limit small.
base::Result<SmallPlainFile, MigrationError> read_small_plain_file(const fs::path& path,
                                                                   std::uint64_t limit) {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) {
    if (errno == ENOENT) return SmallPlainFile{};
    return fail(MigrationError::Untrusted);
  }
  SmallPlainFile out;
  out.state = SmallPlainFile::State::unsuitable;
  // lstat does not follow links, so a symbolic link is unsuitable here. A size equal to the limit
  // passes: with a limit of 100, 100 bytes are read and 101 are not.
  if (!S_ISREG(meta.st_mode) || static_cast<std::uint64_t>(meta.st_size) > limit) return out;
  // O_NOFOLLOW makes the open fail if the last path component became a link after lstat looked at
  // it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(MigrationError::Untrusted);
  // The extra byte is what reveals growth. With a limit of 100, a file that has grown to 150 fills
  // all 101 bytes, and 101 > 100 rejects it without reading the rest.
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop runs until end of file or a full
  // buffer, and an interrupted call is simply repeated.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(MigrationError::Persistence);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that grew past the limit since its metadata was read is as unsuitable as a long one.
  if (got > limit) return out;
  bytes.resize(got);
  out.state = SmallPlainFile::State::present;
  out.bytes = std::move(bytes);
  return out;
}

base::Result<bool, MigrationError> probe_path_presence(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // Must come before the test of ec, because a missing path can set ec as well. The link itself is
  // examined, so a dangling symbolic link counts as present.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return fail(MigrationError::Untrusted);
  return true;
}

base::Result<bool, MigrationError> service_is_active(const platform::ScManagerHandle& manager,
                                                     std::string_view name) {
  auto present = probe_service_exists(manager, name);
  if (!present) return fail(present.error());
  if (!*present) return false;
  auto service = ServiceApi::open_service(manager, name, r::kQueryStatus);
  if (!service) return fail(MigrationError::native("OpenServiceW", service.error().code));
  auto status = ServiceApi::query_status(*service);
  if (!status) return fail(MigrationError::Evidence);
  // Start pending, stop pending and paused count as active too; only a fully stopped or
  // unregistered service is inactive.
  return status->status.current_state != svc::kStopped;
}

base::Result<std::optional<InstallReservationRecord>, MigrationError> read_install_reservation(
    const fs::path& store_folder) {
  auto present = probe_path_presence(store_folder / kInstallReservationFile);
  if (!present) return fail(present.error());
  if (!*present) return std::optional<InstallReservationRecord>{};
  auto directory = platform::ProtectedDirectory::open(store_folder);
  if (!directory) return fail(directory.error());
  auto read = directory->read_file(kInstallReservationFile, kReservationLimit);
  if (!read) return fail(read.error());
  auto record = parse_install_reservation(std::string_view(
      reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()));
  // A record that parses is still rejected unless its schema is 1 and both identifiers hold at
  // least one nonzero byte, since later comparisons depend on them.
  if (!record || record->schema != 1 || all_zero(record->candidate) ||
      all_zero(record->transaction)) {
    return fail(MigrationError::Evidence);
  }
  return std::optional<InstallReservationRecord>{std::move(*record)};
}

ExistingInstallation observe_existing_installation() {
  auto observed = observe();
  if (!observed) return existing::Unobservable{observed.error()};
  return std::move(*observed);
}

// The checks run from states that need no comparison to those that depend on the candidate, and an
// Unobservable value falls through to the last line.
InstallationDecision classify_existing_installation(const ExistingInstallation& observation,
                                                    const Digest32& candidate) {
  using namespace existing;
  if (std::holds_alternative<Absent>(observation)) return decision(DecisionKind::NoInstallation);
  if (std::holds_alternative<ServicesActive>(observation)) {
    return decision(DecisionKind::RecoveryServicesActive);
  }
  if (const auto* r = std::get_if<existing::Refused>(&observation)) return refusal(r->word);
  if (std::holds_alternative<Abandoning>(observation)) {
    return replaceable(ReplaceableKind::removal);
  }
  if (std::holds_alternative<ReservedOnly>(observation)) {
    return decision(DecisionKind::ResumeCurrent);
  }
  if (const auto* r = std::get_if<Reserved>(&observation)) {
    // Markers refuse before the candidate is looked at. Without them, the same candidate under
    // another owner is replaced, not resumed.
    if (r->markers) return refusal("torn_installation_with_driver_markers");
    if (r->candidate == candidate && r->owner_matches) return decision(DecisionKind::ResumeCurrent);
    return replaceable(ReplaceableKind::reservation);
  }
  if (const auto* s = std::get_if<Stored>(&observation)) {
    // Origin is judged first, then removal, then phase, so a journal with a removal in it never
    // reaches the phase tests.
    if (!s->fresh) return refusal("existing_installation_origin_unknown");
    if (s->removal == 2) return replaceable(ReplaceableKind::removal);
    if (s->removal == 1) return replaceable(ReplaceableKind::journal);
    const bool before_driver =
        s->phase == JournalPhase::quiesce || s->phase == JournalPhase::install_driver;
    // All four conditions must hold to resume. The same candidate in install_driver with
    // driver_intent 2 passes none of the phase tests below and ends as a replaceable journal.
    if (before_driver && s->candidate == candidate && s->driver_intent == 0 && s->owner == 1) {
      return decision(DecisionKind::ResumeCurrent);
    }
    if (s->phase == JournalPhase::await_restart && s->candidate == candidate) {
      return decision(DecisionKind::CurrentAwaitingRestart);
    }
    // A journal in this phase arrives as Stored only because the store did not open as committed,
    // so it is refused even for the same candidate.
    if (s->phase == JournalPhase::committed) {
      return refusal("committed_installation_unverifiable");
    }
    // Removal values 1 and 2 have already returned, so this journal says removed but holds no
    // removal record.
    if (s->phase == JournalPhase::removed) {
      return refusal("removed_journal_without_completed_retirement");
    }
    return replaceable(ReplaceableKind::journal);
  }
  if (const auto* c = std::get_if<Committed>(&observation)) {
    if (c->candidate == candidate) return decision(DecisionKind::CurrentCommitted);
    // The release's list decides, not a version comparison: a committed digest that is neither the
    // candidate nor listed is refused.
    if (is_known_earlier_build(c->candidate, candidate)) {
      return replaceable(ReplaceableKind::earlier_build);
    }
    return refusal("newer_build_cannot_replace_committed_install");
  }
  // An observation that failed is judged by the assessment, never classified.
  return refusal("existing_installation_unobservable");
}

ExistingAssessment assess_existing_installation() {
  auto candidate = expected_payload_manifest_digest();
  if (!candidate) return {refusal("candidate_unavailable"), false};
  const ExistingInstallation observation = observe_existing_installation();
  if (std::holds_alternative<existing::Unobservable>(observation)) {
    return {refusal("existing_installation_unobservable"), false};
  }
  ExistingAssessment assessment{classify_existing_installation(observation, *candidate), false};
  // Holds the digest of a build that was committed, or whose removal was begun or recorded. A
  // stored journal without a removal leaves it empty, as a reservation does.
  std::optional<Digest32> earlier;
  if (const auto* c = std::get_if<existing::Committed>(&observation)) earlier = c->candidate;
  if (const auto* s = std::get_if<existing::Stored>(&observation); s && s->removal != 0) {
    earlier = s->candidate;
  }
  if (const auto* a = std::get_if<existing::Abandoning>(&observation);
      a && a->kind == AbandonKind::Removed) {
    earlier = a->candidate;
  }
  // Needs a listed digest and a Replaceable decision together. A listed committed build gives
  // true; a stored journal replaced without a removal gives false, because no earlier digest was
  // kept.
  assessment.replaces_known_earlier_build =
      earlier && is_known_earlier_build(*earlier, *candidate) &&
      assessment.decision.kind == DecisionKind::Replaceable;
  return assessment;
}

bool is_known_earlier_build(const Digest32& digest, const Digest32& candidate) {
  // The candidate is never its own predecessor, even if the list should contain its digest.
  if (digest == candidate) return false;
  const auto& list = release_data().earlier_builds;
  return std::find(list.begin(), list.end(), digest) != list.end();
}

base::Result<bool, MigrationError> upgrade_requires_restart() { return product_rename_pending(); }

// False also covers an unavailable candidate and an installation not observed as committed, so it
// must not be read as proof that the build is in the second list.
bool committed_build_in_first_list_only() {
  auto candidate = expected_payload_manifest_digest();
  if (!candidate) return false;
  const ExistingInstallation observation = observe_existing_installation();
  const auto* c = std::get_if<existing::Committed>(&observation);
  if (c == nullptr || !is_known_earlier_build(c->candidate, *candidate)) return false;
  const auto& second = release_data().second_earlier_builds;
  return std::find(second.begin(), second.end(), c->candidate) == second.end();
}

}  // namespace quorvan::migration
