#include "install_wire_records.hpp"

#include <array>

#include "api_types/backend/backend_replies.hpp"
#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/game_selection.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "api_types/pipe/service_written_records.hpp"
#include "quorvan_enrollment/enrollment/credential_records.hpp"
#include "quorvan_enrollment/enrollment/enrollment_messages.hpp"
#include "quorvan_migration/removal/abandon_intent.hpp"
#include "quorvan_migration/records/candidate_release.hpp"
#include "quorvan_migration/store/credential_selector.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::testing {
namespace {

namespace mg = migration;

struct Entry {
  std::string_view name;
  DecodeOutcome (*decode)(std::string_view);
};

template <class T>
constexpr Entry entry(std::string_view name) {
  return {name, [](std::string_view text) -> DecodeOutcome {
            auto result = mg::parse_record_json<T>(text);
            if (result) return {true, true, {}};
            return {true, false, result.error().text_with_path()};
          }};
}

// The candidate manifest as the package inspection reads it: the file is read whole up to its
// limit, and the manifest reader's refusal is one outcome, Evidence, whatever its cause.
DecodeOutcome decode_candidate_release(std::string_view text) {
  if (text.size() > mg::kCandidateReleaseLimit) {
    return {true, false, "candidate-release.json longer than 131072 bytes: Evidence"};
  }
  auto release = mg::parse_candidate_release(text);
  if (release) return {true, true, {}};
  return {true, false, std::string(migration::migration_error_text(release.error()))};
}

// A selection as the record reader reads it: types only. Its users' rules (schema, slot, sequence,
// nothing zero) come after the read, so a selection they refuse still reads here.
DecodeOutcome decode_selection(std::string_view text) {
  auto selection = mg::parse_record_json<mg::Selection>(text);
  if (!selection) return {true, false, selection.error().text_with_path()};
  return {true, true, {}};
}

// Names the route service's records already use carry the "install." prefix.
constexpr std::array kInstallEntries = {
    // Approved configuration, catalogue and trust anchor.
    entry<v1_data_plane::Configuration>("install.Configuration"),
    entry<v1_data_plane::GameApproval>("GameApproval"),
    entry<api_types::Destinations>("Destinations"),
    entry<v1_data_plane::GameCatalogResponse>("GameCatalogResponse"),
    entry<api_types::GameCatalogEntry>("GameCatalogEntry"),
    entry<api_types::ProcessMatcher>("install.ProcessMatcher"),
    entry<api_types::GameArtwork>("GameArtwork"),
    entry<api_types::Authority>("install.Authority"),
    entry<v1_data_plane::Envelope>("install.Envelope"),
    // Store envelopes and the records they carry.
    entry<mg::Envelope<mg::Meta>>("StoreEnvelope.Meta"),
    entry<mg::Envelope<mg::Selector>>("StoreEnvelope.Selector"),
    entry<mg::Envelope<mg::Ready>>("StoreEnvelope.Ready"),
    entry<mg::Envelope<mg::Anchor>>("StoreEnvelope.Anchor"),
    entry<mg::JournalEntry>("JournalEnvelope"),
    entry<mg::Journal>("Journal"),
    entry<mg::Restart>("Restart"),
    entry<mg::Expected>("Expected"),
    entry<mg::Binding>("Binding"),
    entry<mg::RemovalIntent>("RemovalIntent"),
    entry<mg::Retirement>("Retirement"),
    entry<mg::Package>("Package"),
    entry<mg::NativeResult>("NativeResult"),
    entry<mg::UnloadEvidence>("UnloadEvidence"),
    entry<mg::UninstallAttempt>("UninstallAttempt"),
    entry<mg::NativeDrainData>("NativeDrainData"),
    entry<mg::PreDriverData>("PreDriverData"),
    entry<mg::Meta>("Meta"),
    entry<mg::Selector>("install.Selector"),
    entry<mg::Parent>("Parent"),
    entry<mg::DirectoryId>("DirectoryId"),
    entry<mg::Anchor>("Anchor"),
    entry<mg::Ready>("Ready"),
    entry<mg::ReservationRecord>("ReservationRecord"),
    entry<mg::DriverNativeMarker>("public-driver.native"),
    // Identity, enrollment and credential files.
    entry<quorvan_enrollment::EnrollmentChallenge>("EnrollmentChallenge"),
    entry<api_types::Issued>("install.Issued"),
    entry<quorvan_enrollment::RegisteredInstallation>("RegisteredInstallation"),
    entry<api_types::InstallationBinding>("EnrollmentBinding"),
    entry<api_types::registered_device::Reply>("Registered"),
    entry<quorvan_enrollment::Begin>("Begin"),
    Entry{"Selection", decode_selection},
    entry<quorvan_enrollment::Sealed>("Sealed"),
    entry<quorvan_enrollment::Record>("Record"),
    // Deployment, handoff, authorization and reclaim.
    entry<mg::InstallRelease>("InstallRelease"),
    entry<mg::Member>("Member"),
    entry<mg::ClientTransaction>("ClientTransaction"),
    entry<mg::InstallationChallenge>("InstallationChallenge"),
    entry<mg::Wire>("Wire"),
    entry<mg::Bound>("Bound"),
    entry<mg::Observation>("Observation"),
    entry<api_types::runtime_pipe::Request>("RuntimeCompletionRequest"),
    entry<api_types::runtime_pipe::Reply>("RuntimeCompletionReply"),
    entry<api_types::runtime_pipe::BusyReply>("install.BusyReply"),
    entry<mg::ReclaimRequest>("ReclaimRequest"),
    entry<mg::Report>("Report"),
    entry<mg::Observed>("Observed"),
    // "public-abandon.intent" and the installer's view of the client transaction.
    entry<mg::Intent>("Intent"),
    entry<mg::ReceiptVersions>("ReceiptVersions"),
    // The candidate release manifest "candidate-release.json".
    Entry{"Release", decode_candidate_release},
};

struct Writer {
  std::string_view name;
  RewriteOutcome (*rewrite)(std::string_view);
};

// The store's records by the store's writers; the enrollment files as the shared codec writes
// them, as their writers do.
template <class T>
std::string written_form(const T& value) {
  if constexpr (requires { mg::write_record(value); }) {
    return mg::write_record(value);
  } else {
    return base::json::write_json(value);
  }
}

template <class T>
constexpr Writer writer(std::string_view name) {
  return {name, [](std::string_view text) -> RewriteOutcome {
            auto result = mg::parse_record_json<T>(text);
            if (!result) return {true, false, result.error().text_with_path()};
            return {true, true, written_form(*result)};
          }};
}

// The records the store writes, under the names the probe reads them by.
constexpr std::array kInstallWriters = {
    writer<mg::Envelope<mg::Meta>>("StoreEnvelope.Meta"),
    writer<mg::Envelope<mg::Selector>>("StoreEnvelope.Selector"),
    writer<mg::Envelope<mg::Ready>>("StoreEnvelope.Ready"),
    writer<mg::Envelope<mg::Anchor>>("StoreEnvelope.Anchor"),
    writer<mg::JournalEntry>("JournalEnvelope"),
    writer<mg::Journal>("Journal"),
    writer<mg::Restart>("Restart"),
    writer<mg::Expected>("Expected"),
    writer<mg::Binding>("Binding"),
    writer<mg::RemovalIntent>("RemovalIntent"),
    writer<mg::Retirement>("Retirement"),
    writer<mg::Package>("Package"),
    writer<mg::NativeResult>("NativeResult"),
    writer<mg::UnloadEvidence>("UnloadEvidence"),
    writer<mg::UninstallAttempt>("UninstallAttempt"),
    writer<mg::NativeDrainData>("NativeDrainData"),
    writer<mg::PreDriverData>("PreDriverData"),
    writer<mg::Meta>("Meta"),
    writer<mg::Selector>("install.Selector"),
    writer<mg::Parent>("Parent"),
    writer<mg::Anchor>("Anchor"),
    writer<mg::Ready>("Ready"),
    writer<mg::ReservationRecord>("ReservationRecord"),
    writer<mg::InstallationChallenge>("InstallationChallenge"),
    // The sealed enrollment request and the identity record.
    writer<quorvan_enrollment::Sealed>("Sealed"),
    writer<quorvan_enrollment::Record>("Record"),
    // The selection's writer refuses values that break its own rules, as the store would; the
    // reader leaves those rules to the selection's users, so such a value reads but has no
    // written form to compare with.
    Writer{"Selection",
           [](std::string_view text) -> RewriteOutcome {
             auto result = mg::parse_record_json<mg::Selection>(text);
             if (!result) return {true, false, result.error().text_with_path()};
             auto written = mg::write_selection(*result);
             if (!written) return {false, false, written.error().text()};
             return {true, true, std::move(written).value()};
           }},
};

}  // namespace

RewriteOutcome rewrite_install_record(std::string_view record, std::string_view text) {
  for (const Writer& w : kInstallWriters) {
    if (w.name == record) return w.rewrite(text);
  }
  return {};
}

std::vector<std::string_view> known_install_written_records() {
  std::vector<std::string_view> names;
  for (const Writer& w : kInstallWriters) names.push_back(w.name);
  return names;
}

DecodeOutcome decode_install_record(std::string_view record, std::string_view text) {
  for (const Entry& e : kInstallEntries) {
    if (e.name == record) return e.decode(text);
  }
  return {};
}

std::vector<std::string_view> known_install_records() {
  std::vector<std::string_view> names;
  for (const Entry& e : kInstallEntries) names.push_back(e.name);
  return names;
}

}  // namespace quorvan::testing
